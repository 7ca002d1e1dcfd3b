// Starts the browser screen share with a preset: the enhanced capture first,
// the plain one when the browser refuses it.
import type { LocalRoomParticipant } from "../room/roomSurface";
import { screenCaptureOptions, screenPublishOptions, type PickerTab, type ScreenPreset } from "./screenPresets";

export const COMPAT_MODE_LABEL = "Трансляция запущена в совместимом режиме для этого браузера";

export type ShareResult = { started: boolean; compatible: boolean };

export async function startBrowserShare(
  local: Pick<LocalRoomParticipant, "setScreenShareEnabled">,
  preset: ScreenPreset,
  withAudio: boolean,
  tab: PickerTab,
  patchRecord: (patch: Record<string, unknown>) => void,
  plan: string,
): Promise<ShareResult> {
  const publish = screenPublishOptions(preset);
  try {
    await local.setScreenShareEnabled(true, screenCaptureOptions(preset, withAudio, true, tab), publish);
    patchRecord({ screenPresetLabel: preset.resolutionLabel, serverPlan: plan });
    return { started: true, compatible: false };
  } catch {
    try {
      await local.setScreenShareEnabled(true, screenCaptureOptions(preset, withAudio, false, tab), publish);
      patchRecord({ streamQualityLabel: COMPAT_MODE_LABEL, screenPresetLabel: preset.resolutionLabel, serverPlan: plan });
      return { started: true, compatible: true };
    } catch {
      return { started: false, compatible: false };
    }
  }
}
