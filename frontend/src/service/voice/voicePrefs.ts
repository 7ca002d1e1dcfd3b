// Voice preferences: devices, volumes, the three processing profiles with
// their gate settings and calibration, and sound switches. Stored under
// "vl:voicePrefs" (mirrored to the host's store) and announced with the
// voicePrefs page event.
import { clampNumber, readJson, writeText } from "./storage";
import { flag, isFiniteNumber, isRecord } from "../../lib/decode";
import { emitPageEvent } from "../pageEvents";

export const VOICE_PREFS_KEY = "vl:voicePrefs";

export type ProfileName = "auto" | "studio" | "custom";
export type DenoiseBackend = "rnnoise" | "deepfilternet" | "system" | "fallback";

export type Calibration = {
  noiseFloor: number;
  adaptiveThreshold: number;
  calibratedAt: string | null;
};

export type ProcessingProfile = {
  standardProcessing: boolean;
  noiseSuppression: boolean;
  echoCancellation: boolean;
  autoGainControl: boolean;
  micVolume: number;
  adaptiveGain: boolean;
  inputSensitivity: number;
  gateCloseThreshold: number;
  gateAttackMs: number;
  gateHoldMs: number;
  gateReleaseMs: number;
  gateSmoothing: number;
  denoiseBackend: DenoiseBackend;
  calibration: Calibration;
};

export type ProfileField = Exclude<keyof ProcessingProfile, "calibration">;

export const PROFILE_FIELDS: readonly ProfileField[] = [
  "standardProcessing",
  "noiseSuppression",
  "echoCancellation",
  "autoGainControl",
  "micVolume",
  "inputSensitivity",
  "gateCloseThreshold",
  "gateAttackMs",
  "gateHoldMs",
  "gateReleaseMs",
  "gateSmoothing",
  "adaptiveGain",
  "denoiseBackend",
];

export type VoicePrefs = {
  micMuted: boolean;
  deafened: boolean;
  camEnabled: boolean;
  selectedProfile: ProfileName;
  profiles: Record<ProfileName, ProcessingProfile>;
  microphoneId: string;
  speakerId: string;
  cameraId: string;
  speakerVolume: number;
  speakerBoost: number;
  noSoundWarningEnabled: boolean;
  noSoundWarningAfterMs: number;
  voiceJoinSoundEnabled: boolean;
  dmNotificationSoundEnabled: boolean;
} & Omit<ProcessingProfile, "calibration">;

export type VoicePrefsPatch = Partial<Omit<VoicePrefs, "profiles">>;

export const PROFILE_NAMES: readonly ProfileName[] = ["auto", "studio", "custom"];
const BACKENDS: readonly DenoiseBackend[] = ["rnnoise", "deepfilternet", "system", "fallback"];

const PROFILE_DEFAULTS: Record<ProfileName, ProcessingProfile> = {
  auto: {
    standardProcessing: true,
    noiseSuppression: true,
    echoCancellation: true,
    autoGainControl: true,
    micVolume: 78,
    adaptiveGain: true,
    inputSensitivity: 32,
    gateCloseThreshold: 24,
    gateAttackMs: 22,
    gateHoldMs: 260,
    gateReleaseMs: 180,
    gateSmoothing: 0.78,
    denoiseBackend: "rnnoise",
    calibration: { noiseFloor: 8, adaptiveThreshold: 32, calibratedAt: null },
  },
  studio: {
    standardProcessing: false,
    noiseSuppression: false,
    echoCancellation: false,
    autoGainControl: false,
    micVolume: 78,
    adaptiveGain: false,
    inputSensitivity: 0,
    gateCloseThreshold: 0,
    gateAttackMs: 12,
    gateHoldMs: 120,
    gateReleaseMs: 120,
    gateSmoothing: 0.86,
    denoiseBackend: "fallback",
    calibration: { noiseFloor: 0, adaptiveThreshold: 0, calibratedAt: null },
  },
  custom: {
    standardProcessing: true,
    noiseSuppression: true,
    echoCancellation: true,
    autoGainControl: true,
    micVolume: 78,
    adaptiveGain: false,
    inputSensitivity: 0,
    gateCloseThreshold: 0,
    gateAttackMs: 24,
    gateHoldMs: 220,
    gateReleaseMs: 180,
    gateSmoothing: 0.76,
    denoiseBackend: "rnnoise",
    calibration: { noiseFloor: 0, adaptiveThreshold: 0, calibratedAt: null },
  },
};

export function normaliseProfileName(value: unknown): ProfileName {
  return value === "studio" || value === "custom" ? value : "auto";
}

function deviceId(value: unknown): string {
  return typeof value === "string" && value.trim() !== "" ? value : "default";
}

export function normaliseProfile(name: ProfileName, raw: unknown): ProcessingProfile {
  const d = PROFILE_DEFAULTS[name];
  const r = isRecord(raw) ? raw : {};
  const rawCalibration = isRecord(r.calibration) ? r.calibration : {};
  const calibration: Calibration = {
    noiseFloor: clampNumber(rawCalibration.noiseFloor, 0, 100, d.calibration.noiseFloor),
    adaptiveThreshold: clampNumber(rawCalibration.adaptiveThreshold, 0, 100, d.calibration.adaptiveThreshold),
    calibratedAt: typeof rawCalibration.calibratedAt === "string" ? rawCalibration.calibratedAt : null,
  };
  const standardProcessing = flag(r.standardProcessing, d.standardProcessing);
  const profile: ProcessingProfile = {
    standardProcessing,
    noiseSuppression: standardProcessing && flag(r.noiseSuppression, d.noiseSuppression),
    echoCancellation: flag(r.echoCancellation, d.echoCancellation),
    autoGainControl: standardProcessing && flag(r.autoGainControl, d.autoGainControl),
    micVolume: clampNumber(r.micVolume, 0, 140, d.micVolume),
    adaptiveGain: flag(r.adaptiveGain, d.adaptiveGain),
    inputSensitivity: clampNumber(r.inputSensitivity, 0, 100, d.inputSensitivity),
    gateCloseThreshold: clampNumber(r.gateCloseThreshold, 0, 100, d.gateCloseThreshold),
    gateAttackMs: clampNumber(r.gateAttackMs, 8, 120, d.gateAttackMs),
    gateHoldMs: clampNumber(r.gateHoldMs, 80, 1200, d.gateHoldMs),
    gateReleaseMs: clampNumber(r.gateReleaseMs, 80, 1000, d.gateReleaseMs),
    gateSmoothing: clampNumber(r.gateSmoothing, 0.4, 0.96, d.gateSmoothing),
    // Missing or not a text takes the profile's default; an unknown name
    // reads as the system's own processing.
    denoiseBackend: typeof r.denoiseBackend !== "string"
      ? d.denoiseBackend
      : BACKENDS.includes(r.denoiseBackend as DenoiseBackend)
        ? (r.denoiseBackend as DenoiseBackend)
        : "system",
    calibration,
  };
  if (name === "studio") {
    profile.standardProcessing = false;
    profile.noiseSuppression = false;
    profile.autoGainControl = false;
    profile.echoCancellation = false;
    profile.adaptiveGain = false;
    profile.denoiseBackend = "fallback";
  }
  if (name === "auto" && typeof rawCalibration.adaptiveThreshold === "number" && Number.isFinite(rawCalibration.adaptiveThreshold)) {
    profile.inputSensitivity = calibration.adaptiveThreshold;
  }
  return profile;
}

// The selected profile's fields as the record's flat copies.
function flatCopies(name: ProfileName, profile: ProcessingProfile): Omit<ProcessingProfile, "calibration"> {
  const { calibration, ...fields } = profile;
  if (name === "auto" && calibration.adaptiveThreshold > 0) fields.inputSensitivity = calibration.adaptiveThreshold;
  return fields;
}

function fromStored(stored: unknown): VoicePrefs {
  const s = isRecord(stored) ? stored : {};
  const storedProfiles = isRecord(s.profiles) ? s.profiles : {};
  const legacy: Record<string, unknown> = { standardProcessing: typeof s.standardProcessing === "boolean" ? s.standardProcessing : true };
  for (const key of ["noiseSuppression", "echoCancellation", "autoGainControl", "micVolume", "inputSensitivity"]) {
    if (key in s) legacy[key] = s[key];
  }
  const overlay = (name: ProfileName) => ({ ...legacy, ...(isRecord(storedProfiles[name]) ? storedProfiles[name] : {}) });
  const profiles: Record<ProfileName, ProcessingProfile> = {
    auto: normaliseProfile("auto", overlay("auto")),
    studio: normaliseProfile("studio", storedProfiles.studio),
    custom: normaliseProfile("custom", overlay("custom")),
  };
  const selectedProfile = normaliseProfileName(s.selectedProfile);
  return {
    micMuted: flag(s.micMuted, false),
    deafened: flag(s.deafened, false),
    camEnabled: flag(s.camEnabled, false),
    selectedProfile,
    profiles,
    microphoneId: deviceId(s.microphoneId),
    speakerId: deviceId(s.speakerId),
    cameraId: deviceId(s.cameraId),
    speakerVolume: clampNumber(s.speakerVolume, -Infinity, Infinity, 92),
    speakerBoost: clampNumber(s.speakerBoost, -Infinity, Infinity, 100),
    noSoundWarningEnabled: flag(s.noSoundWarningEnabled, true),
    noSoundWarningAfterMs: clampNumber(s.noSoundWarningAfterMs, 800, 12000, 2500),
    voiceJoinSoundEnabled: flag(s.voiceJoinSoundEnabled, true),
    dmNotificationSoundEnabled: flag(s.dmNotificationSoundEnabled, true),
    ...flatCopies(selectedProfile, profiles[selectedProfile]),
  };
}

export function readVoicePrefs(): VoicePrefs {
  return fromStored(readJson(VOICE_PREFS_KEY));
}

function store(prefs: VoicePrefs): VoicePrefs {
  writeText(VOICE_PREFS_KEY, JSON.stringify(prefs));
  emitPageEvent("voicePrefs", prefs);
  return prefs;
}

export function updateVoicePrefs(patch: VoicePrefsPatch): VoicePrefs {
  const current = readVoicePrefs();
  const name = patch.selectedProfile !== undefined ? normaliseProfileName(patch.selectedProfile) : current.selectedProfile;
  const profileRaw: Record<string, unknown> = { ...current.profiles[name] };
  const rest: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) continue;
    if ((PROFILE_FIELDS as readonly string[]).includes(key)) profileRaw[key] = value;
    else rest[key] = value;
  }
  // For "auto" the sensitivity follows the calibration; keep it as stored.
  const profiles = { ...current.profiles, [name]: normaliseProfile(name, profileRaw) };
  const next = fromStored({ ...current, ...rest, selectedProfile: name, profiles });
  return store(next);
}

export type CalibrationInput = { noiseFloor?: number; adaptiveThreshold?: number; calibratedAt?: string | null };

// The calibration a save leaves in a profile: for "auto" the floor is
// clamped to 0..72 and the threshold kept 16 above the floor (the given one,
// else the stored one) within 24..72; other profiles take the values as given.
export function calibrationAfterSave(profileName: ProfileName, current: Calibration, input: CalibrationInput): Record<string, unknown> {
  const calibration: Record<string, unknown> = { ...current };
  if (profileName === "auto") {
    if (isFiniteNumber(input.noiseFloor)) calibration.noiseFloor = Math.min(72, Math.max(0, input.noiseFloor));
    if (isFiniteNumber(input.adaptiveThreshold)) {
      const floor = isFiniteNumber(input.noiseFloor) ? input.noiseFloor : current.noiseFloor;
      calibration.adaptiveThreshold = Math.min(72, Math.max(24, Math.max(input.adaptiveThreshold, floor + 16)));
    }
  } else {
    if (input.noiseFloor !== undefined) calibration.noiseFloor = input.noiseFloor;
    if (input.adaptiveThreshold !== undefined) calibration.adaptiveThreshold = input.adaptiveThreshold;
  }
  if (input.calibratedAt !== undefined) calibration.calibratedAt = input.calibratedAt;
  return calibration;
}

export function saveVoiceCalibration(profileName: ProfileName, input: CalibrationInput): VoicePrefs {
  const current = readVoicePrefs();
  const profile = current.profiles[profileName];
  const calibration = calibrationAfterSave(profileName, profile.calibration, input);
  const profiles = { ...current.profiles, [profileName]: normaliseProfile(profileName, { ...profile, calibration }) };
  store(fromStored({ ...current, profiles }));
  return readVoicePrefs();
}

export function playbackGain(prefs: Pick<VoicePrefs, "speakerVolume" | "speakerBoost">): number {
  const gain = (prefs.speakerVolume / 100) * (prefs.speakerBoost / 100);
  return Number.isFinite(gain) ? Math.min(2, Math.max(0, gain)) : 0;
}
