// The error and notice lines of the signed-out pages. A line about one field
// shows beside that field; the others below the form or in the open dialog.
import { useMemo, useState } from "react";

import { fieldOfProblem } from "./signInRules";

// What a step of a page's flow writes to its lines.
export type StatusLines = {
  clear: () => void;
  fail: (text: string) => void;
  tell: (text: string) => void;
};

// The lines of a page whose errors are plain texts.
export function useStatusLines() {
  const [error, setError] = useState("");
  const [info, setInfo] = useState("");
  const lines = useMemo<StatusLines>(
    () => ({
      clear: () => {
        setError("");
        setInfo("");
      },
      fail: setError,
      tell: setInfo,
    }),
    [],
  );
  return { error, info, lines };
}

// The error line for the field called name, when the error is about it.
export function fieldErrorLine(error: string, name: string) {
  return error && fieldOfProblem(error) === name ? (
    <p className="vl-auth-error" role="alert" data-line="error" data-field={name}>
      {error}
    </p>
  ) : null;
}

export function InfoLine({ text }: { text: string }) {
  return text ? (
    <p className="vl-auth-info" role="status" data-line="info">
      {text}
    </p>
  ) : null;
}
