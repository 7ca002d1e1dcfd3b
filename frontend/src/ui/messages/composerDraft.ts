// What stays in a composer once a send it started succeeds: typing and
// choosing go on while the message is on its way, so only the text, files
// and reply that went out are cleared.

export interface Draft<F = File> {
  text: string;
  files: readonly F[];
  replyId: string | null;
}

export function remainingAfterSend<F>(current: Draft<F>, sent: Draft<F>): Draft<F> {
  const text = current.text.startsWith(sent.text) ? current.text.slice(sent.text.length).replace(/^\s+/, "") : current.text;
  const gone = new Set(sent.files);
  return {
    text,
    files: current.files.filter((f) => !gone.has(f)),
    replyId: current.replyId === sent.replyId ? null : current.replyId,
  };
}
