// Cards for invitation links found in a message; each code or slug is
// previewed once per page, and a failed preview shows no card.
import { useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";

import { useOptionalDmWorkspace } from "../../service/workspace/dmWorkspace";
import { Avatar } from "../avatar/Avatar";
import { acceptFriendInvite, friendInvitePreview, serverInvitePreview } from "../../service/messages/invites";
import { friendStatusText } from "../../lib/friendStatus";
import { text } from "../../lib/decode";

const previews = new Map<string, Promise<unknown>>();

function preview(key: string, load: () => Promise<unknown>): Promise<unknown> {
  let p = previews.get(key);
  if (!p) {
    p = load();
    previews.set(key, p);
  }
  return p;
}

function usePreview(key: string, load: () => Promise<unknown>): Record<string, unknown> | null {
  const [value, setValue] = useState<Record<string, unknown> | null>(null);
  useEffect(() => {
    let alive = true;
    preview(key, load).then(
      (v) => alive && setValue(v && typeof v === "object" ? (v as Record<string, unknown>) : null),
      () => alive && setValue(null),
    );
    return () => {
      alive = false;
    };
  }, [key]);
  return value;
}

function ServerInviteCard({ code }: { code: string }) {
  const navigate = useNavigate();
  const location = useLocation();
  const data = usePreview(`server:${code}`, () => serverInvitePreview(code));
  if (!data) return null;
  const server = (data.server ?? {}) as Record<string, unknown>;
  const name = text(server.name);
  const tag = text(server.tag);
  return (
    <div className="vl-invite-card" data-invite="server">
      <div className="vl-invite-kind">Приглашение на сервер</div>
      <Avatar url={text(server.logo_url)} name={name} initials={name.slice(0, 2).toUpperCase()} />
      <strong>{name}</strong>
      <span>{tag ? `@${tag}` : "Открыть приглашение Velmora"}</span>
      <button
        type="button"
        onClick={() => navigate(`/invites/${encodeURIComponent(code)}`, { state: { returnTo: location.pathname + location.search } })}
      >
        Открыть приглашение
      </button>
    </div>
  );
}

export function userDisplayName(u: Record<string, unknown>): string {
  const full = [text(u.first_name), text(u.last_name)].filter(Boolean).join(" ").trim();
  return full || text(u.nickname);
}

function FriendInviteCard({ slug }: { slug: string }) {
  const navigate = useNavigate();
  const workspace = useOptionalDmWorkspace();
  const data = usePreview(`friend:${slug}`, () => friendInvitePreview(slug));
  const [done, setDone] = useState(false);
  const [busy, setBusy] = useState(false);
  if (!data) return null;
  const user = (data.user && typeof data.user === "object" ? data.user : data) as Record<string, unknown>;
  const accept = async () => {
    setBusy(true);
    try {
      const answer = await acceptFriendInvite(slug);
      setDone(true);
      await workspace?.refreshAll();
      if (answer?.id) navigate(`/dm/${encodeURIComponent(answer.id)}`);
    } catch {
      // The card stays as it was.
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="vl-invite-card" data-invite="friend">
      <div className="vl-invite-kind">Приглашение в друзья</div>
      <strong>{userDisplayName(user)}</strong>
      <span>{`@${text(user.nickname)} · ${friendStatusText(text(user.status))}`}</span>
      <button type="button" disabled={busy || done} onClick={() => void accept()}>
        {done ? "Открыто" : "Добавить и открыть чат"}
      </button>
    </div>
  );
}

export function InviteCards({ serverCodes, friendSlugs }: { serverCodes: string[]; friendSlugs: string[] }) {
  if (serverCodes.length === 0 && friendSlugs.length === 0) return null;
  return (
    <div className="vl-invite-cards">
      {serverCodes.map((c) => (
        <ServerInviteCard key={c} code={c} />
      ))}
      {friendSlugs.map((s) => (
        <FriendInviteCard key={s} slug={s} />
      ))}
    </div>
  );
}
