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
const SignedInLayoutScreen = screen(() => import("../features/layout/screens/SignedInLayout"), (m) => m.SignedInLayout);
const SignedInHome = screen(() => import("../features/dm/HomeScreen"), (m) => m.SignedInHome);
const HubLanding = screen(() => import("../features/layout/screens/HubLanding"), (m) => m.HubLanding);
const WelcomePage = screen(() => import("../features/layout/screens/WelcomeScreen"), (m) => m.WelcomePage);
const ChannelPage = screen(() => import("../features/layout/screens/ChannelPage"), (m) => m.ChannelPage);
const FriendsPage = screen(() => import("../features/friends/screens/FriendsPage"), (m) => m.FriendsPage);
const FriendInvitePage = screen(() => import("../features/friends/screens/FriendInvitePage"), (m) => m.FriendInvitePage);
const SettingsWindow = screen(() => import("../features/settings/screens/SettingsWindow"), (m) => m.SettingsWindow);

const loading = (children: ReactNode) => <Suspense fallback={<LoadingScreen />}>{children}</Suspense>;

function SignedInLayout() {
  return <SignedInRoute>{loading(<SignedInLayoutScreen />)}</SignedInRoute>;
}

export default function App() {
  const home = loading(<SignedInHome />);
  return (
    <Routes>
      <Route path="/login" element={<SignedOutRoute>{loading(<LoginPage />)}</SignedOutRoute>} />
      <Route path="/register" element={<SignedOutRoute>{loading(<RegisterPage />)}</SignedOutRoute>} />
      <Route path="/friends/add/:slug" element={<SignedInRoute>{loading(<FriendInvitePage />)}</SignedInRoute>} />
      <Route path="/settings" element={<SignedInRoute>{loading(<SettingsWindow />)}</SignedInRoute>} />
      <Route path="/" element={<SignedInLayout />}>
        <Route index element={loading(<HubLanding />)} />
        <Route path="hub" element={loading(<HubLanding />)} />
        <Route path="hub/welcome" element={loading(<WelcomePage />)} />
        <Route path="hub/:hubId" element={loading(<ChannelPage />)} />
        <Route path="hub/:hubId/channel/:channelId" element={loading(<ChannelPage />)} />
        <Route path="dm/:userId" element={home} />
        <Route path="friends/*" element={loading(<FriendsPage />)} />
        <Route path="*" element={<Navigate to="/hub" replace />} />
      </Route>
    </Routes>
  );
}
