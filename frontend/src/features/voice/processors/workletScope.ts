// A stand-in for the audio worklet global scope, so the processor scripts run
// in Node exactly as the audio context loads them: the file's own text in a
// fresh context that offers AudioWorkletProcessor, registerProcessor and
// sampleRate.
import { readFileSync } from "node:fs";
import { runInNewContext } from "node:vm";

export type StubPort = {
  messages: unknown[];
  onmessage: ((event: { data: unknown }) => void) | null;
  postMessage(message: unknown): void;
};

export type WorkletProcessor = {
  port: StubPort;
  process(inputs: Float32Array[][], outputs: Float32Array[][], parameters?: Record<string, Float32Array>): boolean;
};

export type ProcessorFactory = () => WorkletProcessor;

export function loadWorklet(file: string | URL, sampleRate = 48000): Map<string, ProcessorFactory> {
  const source = readFileSync(file, "utf8");
  const registered = new Map<string, new () => WorkletProcessor>();
  class AudioWorkletProcessor {
    port: StubPort = {
      messages: [],
      onmessage: null,
      // The real port copies the message; so does the stand-in.
      postMessage(message: unknown) {
        this.messages.push(structuredClone(message));
      },
    };
  }
  runInNewContext(source, {
    AudioWorkletProcessor,
    registerProcessor: (name: string, ctor: new () => WorkletProcessor) => registered.set(name, ctor),
    sampleRate,
    currentTime: 0,
  });
  const factories = new Map<string, ProcessorFactory>();
  for (const [name, ctor] of registered) factories.set(name, () => new ctor());
  return factories;
}

// Sends a message to the processor as the node's port would.
export function send(processor: WorkletProcessor, data: unknown) {
  processor.port.onmessage?.({ data });
}
