// Invitation links in message text: server invites and friend invites become
// cards, and their addresses leave the shown text.

export interface InviteLinks {
  text: string;
  serverCodes: string[];
  friendSlugs: string[];
}

const CANDIDATE = /(?:https?:\/\/|\/)[^\s]+/g;
const TRAILING = new Set([")", "]", ",", ".", "!", "?"]);

// Every pass below is linear in the text: a message may be very long, and a
// pattern that backtracks over a long run would hold the page.
function withoutTrailing(candidate: string): string {
  let end = candidate.length;
  while (end > 0 && TRAILING.has(candidate[end - 1])) end--;
  return candidate.slice(0, end);
}

const isBlank = (c: string) => c === " " || c === "\t";

// Spaces and tabs before and after each line break go.
function trimAroundBreaks(text: string): string {
  const lines = text.split("\n");
  return lines
    .map((line, i) => {
      let start = 0;
      let end = line.length;
      if (i > 0) while (start < end && isBlank(line[start])) start++;
      if (i < lines.length - 1) while (end > start && isBlank(line[end - 1])) end--;
      return line.slice(start, end);
    })
    .join("\n");
}

function decode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

export function extractInviteLinks(content: string, origin: string): InviteLinks {
  const serverCodes: string[] = [];
  const friendSlugs: string[] = [];
  const removed: string[] = [];
  for (const match of content.matchAll(CANDIDATE)) {
    // A "/" inside a word is not the start of a link.
    if (match.index! > 0 && !/\s/.test(content[match.index! - 1]) && match[0].startsWith("/")) continue;
    const raw = withoutTrailing(match[0]);
    let url: URL;
    try {
      url = new URL(raw, origin);
    } catch {
      continue;
    }
    const server = /^\/invites\/([^/?#]+)\/?$/i.exec(url.pathname);
    const friend = /^\/friends\/add\/([^/?#]+)\/?$/i.exec(url.pathname);
    if (server) {
      const code = decode(server[1]);
      if (!serverCodes.includes(code)) serverCodes.push(code);
    } else if (friend) {
      const slug = decode(friend[1]);
      if (!friendSlugs.includes(slug)) friendSlugs.push(slug);
    } else continue;
    removed.push(raw, url.href, url.pathname);
  }
  let text = content;
  // Longest first, so a path never cuts into the full address that holds it.
  for (const part of [...new Set(removed)].sort((a, b) => b.length - a.length)) text = text.split(part).join("");
  text = trimAroundBreaks(text)
    .replace(/[ \t]+/g, " ")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  return { text, serverCodes, friendSlugs };
}
