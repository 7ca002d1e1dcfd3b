// The user panel at the foot of the channel sidebar.
import { UserPanel } from "./UserPanel";

export function UserPanelSlot() {
  return (
    <div data-part="user-panel">
      <UserPanel />
    </div>
  );
}
