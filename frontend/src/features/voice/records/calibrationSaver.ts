// Saves the auto profile's calibration from the gate's reports: not before
// the processor has run for the save interval (its floors start from zero
// and need that long to settle), then at most once per interval, and only
// when the stored calibration would change, since each save rewrites the
// preferences in the host's store and announces them.
import { calibrationAfterSave, readVoicePrefs, saveVoiceCalibration, type ProfileName, type VoicePrefs } from "../../../service/voice/voicePrefs";

export const CALIBRATION_SAVE_MS = 4000;

export class CalibrationSaver {
  private last = -Infinity;

  constructor(
    private readonly save: typeof saveVoiceCalibration = saveVoiceCalibration,
    private readonly read: () => VoicePrefs = readVoicePrefs,
  ) {}

  // A processor was attached at `now`; its first reports are not settled.
  attached(now: number): void {
    this.last = now;
  }

  offer(profile: ProfileName, noiseFloor: number, now: number): void {
    if (profile !== "auto" || !(now - this.last > CALIBRATION_SAVE_MS)) return;
    this.last = now;
    // The threshold follows the measured floor; the save rule keeps it in 24..72.
    const input = { noiseFloor, adaptiveThreshold: noiseFloor + 16 };
    const stored = this.read().profiles.auto.calibration;
    const next = calibrationAfterSave("auto", stored, input);
    if (next.noiseFloor === stored.noiseFloor && next.adaptiveThreshold === stored.adaptiveThreshold) return;
    this.save("auto", { ...input, calibratedAt: new Date(now).toISOString() });
  }
}
