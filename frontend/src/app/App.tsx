// The application inside the desktop frame: its screens by route, each
// feature's screens loaded when their route is first shown, so the sign-in
// screen fetches only its own code. Screens of their own replace the
// signed-in placeholder as they are built.
import { lazy, Suspense, type ComponentType, type ReactNode } from "react";
import { Navigate, Route, Routes } from "react-router-dom";

import { LoadingScreen, SignedInRoute, SignedOutRoute } from "./guards";

// A route's screen from a module loaded on first use.
function screen<M>(load: () => Promise<M>, pick: (module: M) => ComponentType) {
  return lazy(async () => ({ default: pick(await load()) }));
}

const LoginPage = screen(() => import("../features/auth/LoginPage"), (m) => m.LoginPage);
const RegisterPage = screen(() => import("../features/auth/RegisterPage"), (m) => m.RegisterPage);
const SignedInWorkspace = screen(() => import("../features/dm/HomeScreen"), (m) => m.SignedInWorkspace);
const SignedInHome = screen(() => import("../features/dm/HomeScreen"), (m) => m.SignedInHome);
const SettingsWindow = screen(() => import("../features/settings/screens/SettingsWindow"), (m) => m.SettingsWindow);
const BillingSuccess = screen(() => import("../features/billing/screens/ResultPage"), (m) => m.SuccessPage);
const BillingFail = screen(() => import("../features/billing/screens/ResultPage"), (m) => m.FailPage);
const BillingPending = screen(() => import("../features/billing/screens/PendingPage"), (m) => m.PendingPage);

const loading = (children: ReactNode) => <Suspense fallback={<LoadingScreen />}>{children}</Suspense>;

function SignedInLayout() {
  return <SignedInRoute>{loading(<SignedInWorkspace />)}</SignedInRoute>;
}

export default function App() {
  const home = loading(<SignedInHome />);
  return (
    <Routes>
      <Route path="/login" element={<SignedOutRoute>{loading(<LoginPage />)}</SignedOutRoute>} />
      <Route path="/register" element={<SignedOutRoute>{loading(<RegisterPage />)}</SignedOutRoute>} />
      <Route path="/settings" element={<SignedInRoute>{loading(<SettingsWindow />)}</SignedInRoute>} />
      <Route path="/billing/success" element={<SignedInRoute>{loading(<BillingSuccess />)}</SignedInRoute>} />
      <Route path="/billing/fail" element={<SignedInRoute>{loading(<BillingFail />)}</SignedInRoute>} />
      <Route path="/billing/pending/:orderId" element={<SignedInRoute>{loading(<BillingPending />)}</SignedInRoute>} />
      <Route path="/" element={<SignedInLayout />}>
        <Route index element={home} />
        <Route path="hub/*" element={home} />
        <Route path="dm/:userId" element={home} />
        <Route path="friends/*" element={home} />
        <Route path="*" element={<Navigate to="/hub" replace />} />
      </Route>
    </Routes>
  );
}
