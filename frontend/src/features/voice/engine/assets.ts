// Files of the microphone graph among the page's files: our two worklet
// scripts (emitted as they are, loaded by the audio context), RNNoise's
// worklet and binary, and the base of the DeepFilterNet 3 files, which a
// build ships only when it is given them.
import rnnoiseWasmUrl from "@sapphi-red/web-noise-suppressor/rnnoise.wasm?url";
import rnnoiseWorkletUrl from "@sapphi-red/web-noise-suppressor/rnnoiseWorklet.js?url";

export const GATE_WORKLET_URL = new URL("../processors/gateProcessor.worklet.js", import.meta.url).href;
export const ECHO_WORKLET_URL = new URL("../processors/echoProcessor.worklet.js", import.meta.url).href;
export const RNNOISE_WORKLET_URL = rnnoiseWorkletUrl;
// One binary serves both the SIMD and the plain path.
export const RNNOISE_WASM_URL = rnnoiseWasmUrl;

export function deepFilterAssetBase(): string {
  return new URL("/deepfilternet3", window.location.href).href;
}
