// The application inside the desktop frame: its screens by route. Screens of
// their own replace the signed-in placeholder as they are built.
import { Navigate, Route, Routes } from "react-router-dom";

import { useAuth } from "./auth/AuthProvider";
import { LoginPage } from "./auth/LoginPage";
import { RegisterPage } from "./auth/RegisterPage";
import { SignedInRoute, SignedOutRoute } from "./routes/guards";


function SignedInHome() {
  const { user, logout } = useAuth();
  const name = String(user?.nickname ?? user?.login ?? user?.id ?? "");
  return (
    <main className="vl-first-screen" data-screen="signed-in">
      <h1 className="vl-first-screen-title">Velmora</h1>
      <p className="vl-first-screen-text">Вы вошли как {name}.</p>
      <button type="button" className="vl-button-primary" name="logout" onClick={logout}>
        Выйти
      </button>
    </main>
  );
}

export default function App() {
  return (
    <Routes>
      <Route
        path="/login"
        element={
          <SignedOutRoute>
            <LoginPage />
          </SignedOutRoute>
        }
      />
      <Route
        path="/register"
        element={
          <SignedOutRoute>
            <RegisterPage />
          </SignedOutRoute>
        }
      />
      <Route
        path="/"
        element={
          <SignedInRoute>
            <SignedInHome />
          </SignedInRoute>
        }
      />
      <Route
        path="/hub/*"
        element={
          <SignedInRoute>
            <SignedInHome />
          </SignedInRoute>
        }
      />
      <Route path="*" element={<Navigate to="/hub" replace />} />
    </Routes>
  );
}
