// A very long message is shown folded: its beginning and a control that
// shows the rest, so that laying out one message never holds the page.

export const FOLD_AT_CHARS = 3000;
export const SHOW_ALL_TEXT = "Показать полностью";
export const FOLD_TEXT = "Свернуть";

// The beginning of a text past the fold: cut at a space near the limit when
// there is one, and never between the halves of a surrogate pair.
export function foldedText(text: string, limit = FOLD_AT_CHARS): string | null {
  if (text.length <= limit) return null;
  let end = limit;
  const space = text.lastIndexOf(" ", limit);
  if (space > 0 && space > limit - 200) end = space;
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end -= 1;
  return `${text.slice(0, end).trimEnd()}…`;
}
