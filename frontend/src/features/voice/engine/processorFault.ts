// A worklet processor that throws stops for good and outputs silence from
// then on; its node announces that once with "processorerror". Each stage
// watches its processor and falls back, and the engine passes the fault on.

export type ProcessorStage = "gate" | "denoise" | "echo";

export type ProcessorFault = { stage: ProcessorStage; message: string };

export type FaultListener = (fault: ProcessorFault) => void;

// Calls `onError` the first time the node's processor fails; returns the
// function that stops watching.
export function watchProcessor(node: AudioNode, onError: () => void): () => void {
  const target = node as Partial<EventTarget>;
  if (typeof target.addEventListener !== "function") return () => {};
  let fired = false;
  const listener = () => {
    if (fired) return;
    fired = true;
    onError();
  };
  target.addEventListener("processorerror", listener);
  return () => target.removeEventListener?.("processorerror", listener);
}
