// The user panel at the foot of the channel sidebar.
import { useAuth } from "../../auth/AuthProvider";

export function UserPanelSlot() {
  const { user } = useAuth();
  const name = String(user?.nickname ?? user?.login ?? "");
  return (
    <div className="vl-user-panel" data-part="user-panel">
      {name}
    </div>
  );
}
