// The application inside the desktop frame: the route table of the page.
// Each feature's screens are loaded when their route is first shown, so the
// sign-in screen fetches only its own code.
import { lazy, Suspense, type ComponentType, type ReactNode } from "react";
import { Navigate, Route, Routes } from "react-router-dom";

import { FeatureSlots } from "./featureSlots";
import { LoadingScreen, SignedInRoute, SignedOutRoute } from "./guards";
import { HubLanding } from "./HubLanding";
import { LegalRedirect } from "./LegalRedirect";

// A route's screen from a module loaded on first use.
function screen<M>(load: () => Promise<M>, pick: (module: M) => ComponentType) {
  return lazy(async () => ({ default: pick(await load()) }));
}

type SlotsProvider = ComponentType<{ children: ReactNode }>;

// A route's screen inside the slots the app fills for it, their module
// loaded beside the screen's.
function slottedScreen<M, S>(load: () => Promise<M>, pick: (module: M) => ComponentType, loadSlots: () => Promise<S>, pickSlots: (module: S) => SlotsProvider) {
  return lazy(async () => {
    const [module, slots] = await Promise.all([load(), loadSlots()]);
    const Screen = pick(module);
    const Slots = pickSlots(slots);
    return {
      default: () => (
        <Slots>
          <Screen />
        </Slots>
      ),
    };
  });
}

const LoginPage = screen(() => import("../features/auth/LoginPage"), (m) => m.LoginPage);
const RegisterPage = screen(() => import("../features/auth/RegisterPage"), (m) => m.RegisterPage);
const SignedInLayoutScreen = slottedScreen(() => import("./layout/screens/SignedInLayout"), (m) => m.SignedInLayout, () => import("./slots/signedInSlots"), (m) => m.SignedInSlots);
const DmChatPage = slottedScreen(() => import("../features/dm/screens/DmChat"), (m) => m.DmChatPage, () => import("./slots/dmChatSlots"), (m) => m.DmChatSlots);
const WelcomePage = screen(() => import("./layout/screens/WelcomeScreen"), (m) => m.WelcomePage);
const ChannelPage = screen(() => import("./layout/screens/ChannelPage"), (m) => m.ChannelPage);
const FriendsPage = screen(() => import("../features/friends/screens/FriendsPage"), (m) => m.FriendsPage);
const FriendInvitePage = screen(() => import("../features/friends/screens/FriendInvitePage"), (m) => m.FriendInvitePage);
const SettingsWindow = screen(() => import("../features/settings/screens/SettingsWindow"), (m) => m.SettingsWindow);
const BillingSuccess = screen(() => import("../features/billing/screens/ResultPage"), (m) => m.SuccessPage);
const BillingFail = screen(() => import("../features/billing/screens/ResultPage"), (m) => m.FailPage);
const BillingPending = screen(() => import("../features/billing/screens/PendingPage"), (m) => m.PendingPage);
const ServerSettingsWindow = screen(() => import("../features/serverAdmin/screens/ServerSettingsWindow"), (m) => m.ServerSettingsWindow);
const InvitePage = screen(() => import("../features/serverAdmin/screens/InvitePage"), (m) => m.InvitePage);
const DiscoveryScreen = screen(() => import("../features/discovery/screens/DiscoveryScreen"), (m) => m.DiscoveryScreen);

const loading = (children: ReactNode) => <Suspense fallback={<LoadingScreen />}>{children}</Suspense>;

type Guard = "signed-out" | "signed-in" | "none";

// Routes in the order the router receives them.
const TOP_ROUTES: Array<{ path: string; guard: Guard; element: ReactNode }> = [
  { path: "/login", guard: "signed-out", element: <LoginPage /> },
  { path: "/register", guard: "signed-out", element: <RegisterPage /> },
  { path: "/legal/:slug", guard: "none", element: <LegalRedirect /> },
  { path: "/friends/add/:slug", guard: "signed-in", element: <FriendInvitePage /> },
  { path: "/invites", guard: "none", element: <InvitePage /> },
  { path: "/invites/:code", guard: "none", element: <InvitePage /> },
];

// Child routes of "/", inside the signed-in layout.
const LAYOUT_ROUTES: Array<{ path: string | null; element: ReactNode }> = [
  { path: null, element: <HubLanding /> },
  { path: "hub", element: <HubLanding /> },
  { path: "hub/welcome", element: <WelcomePage /> },
  { path: "hub/discover", element: <DiscoveryScreen /> },
  { path: "hub/:hubId", element: <ChannelPage /> },
  { path: "hub/:hubId/channel/:channelId", element: <ChannelPage /> },
  { path: "hub/:hubId/settings/*", element: <ServerSettingsWindow /> },
  { path: "settings", element: <SettingsWindow /> },
  { path: "billing/success", element: <BillingSuccess /> },
  { path: "billing/fail", element: <BillingFail /> },
  { path: "billing/pending/:orderId", element: <BillingPending /> },
  { path: "dm/:userId", element: <DmChatPage /> },
  { path: "friends/*", element: <FriendsPage /> },
  { path: "*", element: <Navigate to="/hub" replace /> },
];

function guarded(guard: Guard, element: ReactNode): ReactNode {
  if (guard === "signed-out") return <SignedOutRoute>{loading(element)}</SignedOutRoute>;
  if (guard === "signed-in") return <SignedInRoute>{loading(element)}</SignedInRoute>;
  return loading(element);
}

function SignedInLayout() {
  return (
    <SignedInRoute>
      <FeatureSlots>{loading(<SignedInLayoutScreen />)}</FeatureSlots>
    </SignedInRoute>
  );
}

export default function App() {
  return (
    <Routes>
      {TOP_ROUTES.map(({ path, guard, element }) => (
        <Route key={path} path={path} element={guarded(guard, element)} />
      ))}
      <Route path="/" element={<SignedInLayout />}>
        {LAYOUT_ROUTES.map(({ path, element }) =>
          path === null ? (
            <Route key="index" index element={loading(element)} />
          ) : (
            <Route key={path} path={path} element={loading(element)} />
          ),
        )}
      </Route>
    </Routes>
  );
}
