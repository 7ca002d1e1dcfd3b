// The text a screen shows for a failed call: the API client's Russian text
// for the service's answer, else the screen's own fallback (a program fault
// or an internal code never reaches the user).
import { ApiError } from "./errors";

export function serviceFailureText(error: unknown, fallback: string): string {
  return error instanceof ApiError && error.message.trim() ? error.message.trim() : fallback;
}
