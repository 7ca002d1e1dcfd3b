// Diagnostic lines of the page: the console, and for warnings and errors
// also the desktop log through the logging adapter.
import { adapters } from "./runtime";

export type DiagnosticLevel = "debug" | "info" | "warn" | "error";

export function diagnostic(level: DiagnosticLevel, scope: string, message: string, data?: unknown) {
  const line = `[vl:${scope}] ${message}`;
  const text = data === undefined ? line : `${line} ${safeJson(data)}`;
  const write = level === "error" ? console.error : level === "warn" ? console.warn : level === "info" ? console.info : console.debug;
  write(text);
  if (level === "warn" || level === "error") {
    try {
      void adapters().loggingAdapter[level](text, scope);
    } catch {
      // no adapters before start-up
    }
  }
}

function safeJson(data: unknown): string {
  try {
    return JSON.stringify(data);
  } catch {
    return String(data);
  }
}
