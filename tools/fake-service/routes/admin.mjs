// The stand-in service's routes of server administration (servers as their
// members see them, settings, access, members, bans, roles, invites and the
// invite page), the public catalogue and the platform administration panel,
// with the controls tests seed them through. Role masks are 64-bit: answers
// carry a JSON number up to 2^53 - 1 and a decimal string above.
import { randomBytes } from "node:crypto";

import { communityOf } from "../community/state.mjs";
import { readWireMask as readMask, wireMask } from "../masks.mjs";
import { serviceError } from "../records.mjs";

const ALL_BITS = (1n << 63n) - 1n;
const BIT = { MANAGE_ROLES: 21n, MANAGE_SERVER: 22n, KICK_MEMBERS: 23n, BAN_MEMBERS: 24n, CREATE_INVITES: 25n };
const MODES = new Set(["invite_only", "application", "public"]);
const KINDS = new Set(["short_text", "long_text", "single_choice"]);

const now = (state) => new Date(state.clock()).toISOString();
const newCode = () => randomBytes(5).toString("hex");
const uuid = () => {
  const h = randomBytes(16).toString("hex");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
};

// The administration records of one run, made on first use and dropped by
// the state's reset. Servers themselves are the community records (their
// members, roles, channels, bans and platform blocks); administration keeps
// only its own fields of each (access, invites, applications, catalogue).
export function adminRecords(state) {
  if (!state.admin) {
    state.admin = {
      servers: new AdminServers(state),
      categories: [],
      donations: [],
      feedback: [],
      messages: [],
      journal: [],
      summary: {},
      nextId: 1,
    };
  }
  return state.admin;
}

// The members of one community server seen as a map by user id.
class MemberView {
  constructor(c, serverId) {
    this.c = c;
    this.serverId = serverId;
  }
  get list() {
    return this.c.members.get(this.serverId) ?? [];
  }
  get size() {
    return this.list.length;
  }
  has(userId) {
    return this.list.some((m) => m.user_id === userId);
  }
  get(userId) {
    return this.list.find((m) => m.user_id === userId);
  }
  set(userId, member) {
    const list = this.list;
    const index = list.findIndex((m) => m.user_id === userId);
    if (index >= 0) list[index] = member;
    else list.push(member);
  }
  delete(userId) {
    if (!this.has(userId)) return false;
    this.c.removeMember(this.serverId, userId);
    return true;
  }
  values() {
    return this.list.values();
  }
}

// The bans of one community server seen as a map by user id.
class BanView {
  constructor(c, serverId) {
    this.c = c;
    this.prefix = `${serverId}|`;
  }
  get(userId) {
    const ban = this.c.bans.get(this.prefix + userId);
    return ban && { user_id: userId, ...ban };
  }
  set(userId, ban) {
    this.c.bans.set(this.prefix + userId, ban);
  }
  delete(userId) {
    return this.c.bans.delete(this.prefix + userId);
  }
  values() {
    return [...this.c.bans.entries()]
      .filter(([key]) => key.startsWith(this.prefix))
      .map(([key, ban]) => ({ user_id: key.slice(this.prefix.length), ...ban }))
      .values();
  }
}

const SERVER_FIELDS = ["name", "tag", "description", "logo_url", "owner_id", "created_at", "plan"];

// Every community server with its administration fields, made the first time
// a server is seen.
class AdminServers {
  constructor(state) {
    this.state = state;
    this.views = new Map(); // id -> server view
  }
  get c() {
    return communityOf(this.state);
  }
  get(id) {
    const record = this.c.servers.get(id);
    return record ? this.view(record) : undefined;
  }
  values() {
    return [...this.c.servers.values()].map((record) => this.view(record)).values();
  }
  delete(id) {
    const c = this.c;
    for (const table of [c.servers, c.categories, c.channels, c.roles, c.members, c.blocks]) table.delete(id);
    for (const key of [...c.bans.keys()]) if (key.startsWith(`${id}|`)) c.bans.delete(key);
    return this.views.delete(id);
  }
  view(record, fields = {}) {
    const known = this.views.get(record.id);
    if (known && known.record === record) return known;
    const c = this.c;
    const id = record.id;
    const server = {
      id,
      record,
      members: new MemberView(c, id),
      bans: new BanView(c, id),
      invites: (fields.invites ?? []).map((i) => ({ code: String(i.code ?? newCode()), created_at: i.created_at ?? now(this.state), expires_at: i.expires_at ?? null, max_uses: i.max_uses ?? null, uses: i.uses ?? 0, is_active: i.is_active !== false })),
      access: {
        access_mode: "invite_only",
        age_gate_enabled: false,
        rules_enabled: false,
        rules_text: "",
        public_category_id: null,
        questions: [],
        public_eligibility: { eligible: false, members_short: true, min_members_required: 10, member_count: 0, owner_two_factor_enabled: false, plan_upgrade_required: true, plan: "free" },
        ...(fields.access ?? {}),
      },
      accessCode: fields.access_code ?? newCode(),
      applications: [],
      public: !!fields.public,
      featured: !!fields.featured,
      member_count: fields.member_count,
      public_category_id: fields.public_category_id ?? null,
    };
    for (const key of SERVER_FIELDS) {
      Object.defineProperty(server, key, { enumerable: true, get: () => record[key], set: (v) => (record[key] = v) });
    }
    Object.defineProperties(server, {
      channels: { enumerable: true, get: () => c.channels.get(id) ?? [] },
      roles: { enumerable: true, get: () => c.roles.get(id) ?? [] },
      // A platform block is the community's block record of the server.
      blocked: {
        enumerable: true,
        get: () => c.blocks.has(id),
        set: (v) => (v ? c.blocks.has(id) || c.blocks.set(id, { reason: "", blocked_at: now(this.state) }) : c.blocks.delete(id)),
      },
      block_reason: {
        enumerable: true,
        get: () => c.blocks.get(id)?.reason ?? "",
        set: (v) => c.blocks.has(id) && (c.blocks.get(id).reason = v),
      },
      blocked_at: {
        enumerable: true,
        get: () => c.blocks.get(id)?.blocked_at ?? null,
        set: (v) => c.blocks.has(id) && (c.blocks.get(id).blocked_at = v),
      },
    });
    this.views.set(id, server);
    return server;
  }
}

function seedServer(state, fields = {}) {
  const admin = adminRecords(state);
  const c = communityOf(state);
  const record = c.addServer({
    id: fields.id === undefined ? uuid() : String(fields.id),
    ownerId: String(fields.owner_id ?? ""),
    name: fields.name ?? `Server ${admin.nextId}`,
    tag: fields.tag ?? "",
    plan: fields.plan ?? "free",
    description: fields.description ?? "",
  });
  record.tag = fields.tag ?? "";
  record.logo_url = fields.logo_url ?? null;
  if (fields.created_at) record.created_at = fields.created_at;
  const id = record.id;
  c.roles.set(
    id,
    (fields.roles ?? [{ name: "@everyone", permissions: 1 + 2 + 8 }]).map((r, i) => ({
      id: String(r.id ?? `role-${admin.nextId++}`),
      name: r.name,
      position: r.position ?? i,
      permissions: readMask(r.permissions ?? 9) ?? 9n,
      // A test's role whose mask is answered as a bare JSON integer even above 2^53.
      permissionsAsJsonNumber: r.permissions_as_json_number === true,
      color: r.color ?? "",
      created_at: r.created_at ?? now(state),
      display_separately_in_members: !!r.display_separately_in_members,
    })),
  );
  c.channels.set(id, []);
  for (const ch of fields.channels ?? [{ id: `ch-${admin.nextId++}`, type: "text", name: "general", position: 0 }]) {
    const overwrites = (ch.permission_overwrites ?? []).map((o) => ({
      role_id: String(o.role_id),
      allow: readMask(o.allow ?? 0) ?? 0n,
      deny: readMask(o.deny ?? 0) ?? 0n,
      asJsonNumber: o.as_json_number === true,
    }));
    c.addChannel(id, { id: ch.id === undefined ? undefined : String(ch.id), type: ch.type ?? "text", name: ch.name, position: ch.position, categoryId: ch.category_id ?? null, overwrites });
  }
  c.members.set(id, []);
  const server = admin.servers.view(record, fields);
  for (const m of fields.members ?? []) addMember(state, server, String(m.user_id), m.role_ids ?? []);
  if (server.owner_id && !server.members.has(server.owner_id)) addMember(state, server, server.owner_id, []);
  for (const b of fields.bans ?? []) server.bans.set(String(b.user_id), { banned_at: b.banned_at ?? now(state), banned_until: b.banned_until ?? null, reason: b.reason ?? "", created_by: b.created_by ?? "" });
  return server;
}

function addMember(state, server, userId, roleIds) {
  server.members.set(userId, { user_id: userId, role_ids: roleIds.map(String), joined_at: now(state) });
}

function signedIn(state, req) {
  return state.userOfAccessToken(req.headers.authorization);
}

function memberMask(server, userId) {
  if (server.owner_id === userId) return ALL_BITS;
  const member = server.members.get(userId);
  if (!member) return 0n;
  let mask = 0n;
  for (const role of server.roles) if (role.name.toLowerCase() === "@everyone" || member.role_ids.includes(role.id)) mask |= BigInt(role.permissions);
  return mask;
}

const hasBit = (mask, bit) => (mask & (1n << bit)) !== 0n;

// The signed-in caller and the server they are a member of, or the answer
// that refuses them.
function memberContext(state, req, bit = null) {
  const { user, error } = signedIn(state, req);
  if (error) return { error };
  const server = adminRecords(state).servers.get(String(req.params.serverId));
  if (!server || (!server.members.has(user.id) && server.owner_id !== user.id)) return { error: serviceError(404, "not_found", "server not found") };
  if (server.blocked) return { error: serviceError(403, "forbidden", "server blocked by platform administration") };
  const mask = memberMask(server, user.id);
  if (bit !== null && !hasBit(mask, bit)) return { error: serviceError(403, "forbidden", "missing permission") };
  return { user, server, mask };
}

const wire = (role) => wireMask(role.permissions, role.permissionsAsJsonNumber);
const roleAnswer = (r) => ({ id: r.id, name: r.name, position: r.position, permissions: wire(r), color: r.color, created_at: r.created_at, display_separately_in_members: r.display_separately_in_members });

function serverAnswer(server) {
  const { id, name, tag, description, logo_url, owner_id, channels } = server;
  return { id, name, tag, description, logo_url, owner_id, channels, categories: [] };
}

function memberAnswer(state, server, member) {
  const user = state.users.get(member.user_id) ?? {};
  const ban = server.bans.get(member.user_id);
  return {
    user_id: member.user_id,
    nickname: user.nickname ?? "",
    first_name: user.first_name ?? "",
    last_name: user.last_name ?? "",
    avatar_url: user.avatar_url ?? null,
    status: user.status ?? "offline",
    roles: server.roles.filter((r) => member.role_ids.includes(r.id)).map((r) => ({ id: r.id, name: r.name, position: r.position, permissions: wire(r) })),
    is_banned: !!ban,
    banned_until: ban?.banned_until ?? null,
    ban_reason: ban?.reason || null,
  };
}

function findInvite(state, code) {
  for (const server of adminRecords(state).servers.values()) {
    if (server.accessCode === code) return { server, invite: { code, expires_at: null, max_uses: null, uses: 0, is_active: true, permanent: true } };
    const invite = server.invites.find((i) => i.code === code);
    if (invite) return { server, invite };
  }
  return null;
}

const inviteAnswer = (i) => ({
  code: i.code,
  created_at: i.created_at,
  expires_at: i.expires_at,
  max_uses: i.max_uses,
  uses: i.uses,
  remaining_uses: i.remaining_uses ?? null,
  is_active: i.is_active,
});

function staffOnly(state, req) {
  const { user, error } = signedIn(state, req);
  if (error) return { error };
  if (!user.staff) return { error: serviceError(403, "forbidden", "forbidden") };
  return { user };
}

const limited = (req, list) => list.slice(0, Math.max(1, Math.min(50, Number(req.query.get("limit") ?? 8) || 8)));
const matches = (q, ...texts) => !q || texts.some((t) => String(t ?? "").toLowerCase().includes(q));
const queryOf = (req) => String(req.query.get("q") ?? "").trim().toLowerCase();
const ok = (body = {}) => ({ status: 200, body });
const badRequest = (message) => serviceError(400, "bad_request", message);

function parseQuestions(value) {
  if (!Array.isArray(value) || value.length > 5) return null;
  const out = [];
  for (const [index, q] of value.entries()) {
    if (!q || !KINDS.has(q.kind) || typeof q.prompt !== "string" || !q.prompt.trim()) return null;
    const options = Array.isArray(q.options) ? q.options.map(String) : [];
    if (q.kind === "single_choice" && (options.length < 2 || options.length > 8)) return null;
    out.push({ id: String(q.id ?? `q${index + 1}-${newCode()}`), kind: q.kind, prompt: q.prompt.trim(), required: q.required !== false, options: q.kind === "single_choice" ? options : [] });
  }
  return out;
}

// The invite page's preview of an administration invite or join link, or
// null when the code is none of them.
export function adminInvitePreview(state, req) {
  const found = findInvite(state, req.params.code);
  if (!found || !found.invite.is_active) return null;
  const { server, invite } = found;
  const a = server.access;
  return {
    invite: { expires_at: invite.expires_at, max_uses: invite.max_uses, uses: invite.uses },
    server: { name: server.name, tag: server.tag, logo_url: server.logo_url },
    access: { mode: a.access_mode, rules_enabled: a.rules_enabled, rules_text: a.rules_text, age_gate_enabled: a.age_gate_enabled, questions: a.questions.map(({ id, kind, prompt, options }) => ({ id, kind, prompt, options })) },
  };
}

export const adminRoutes = {
  serverUpdate(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    if (ctx.error) return ctx.error;
    const body = req.body && typeof req.body === "object" ? req.body : {};
    for (const key of ["name", "tag", "description"]) if (typeof body[key] === "string") ctx.server[key] = body[key];
    return ok(serverAnswer(ctx.server));
  },
  serverDelete(state, req) {
    const ctx = memberContext(state, req);
    if (ctx.error) return ctx.error;
    if (ctx.server.owner_id !== ctx.user.id) return serviceError(403, "forbidden", "only the owner can delete the server");
    adminRecords(state).servers.delete(ctx.server.id);
    return { status: 204 };
  },
  serverLogoUpload(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    if (ctx.error) return ctx.error;
    const file = req.form?.files.find((f) => f.name === "file");
    if (!file) return badRequest("file is required");
    ctx.server.logo_url = `data:${file.contentType};base64,${file.data.toString("base64")}`;
    return ok({ logo_url: ctx.server.logo_url });
  },
  serverAccessSettings(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    if (ctx.error) return ctx.error;
    return ok({ ...ctx.server.access, public_categories: adminRecords(state).categories.map(({ id, name }) => ({ id, name })) });
  },
  serverAccessSettingsSave(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    if (ctx.error) return ctx.error;
    const b = req.body && typeof req.body === "object" ? req.body : {};
    if (!MODES.has(b.access_mode)) return badRequest("invalid access_mode");
    const questions = parseQuestions(b.questions ?? []);
    if (!questions) return badRequest("invalid questions");
    if (b.access_mode === "application" && questions.length === 0) return badRequest("application mode needs a question");
    if (b.rules_enabled && !String(b.rules_text ?? "").trim()) return badRequest("rules text is required");
    if (b.access_mode === "public" && !ctx.server.access.public_eligibility?.eligible) return badRequest("server is not eligible for public mode");
    Object.assign(ctx.server.access, {
      access_mode: b.access_mode,
      age_gate_enabled: !!b.age_gate_enabled,
      rules_enabled: !!b.rules_enabled,
      rules_text: String(b.rules_text ?? ""),
      public_category_id: b.public_category_id ?? null,
      questions,
    });
    return ok(ctx.server.access);
  },
  serverAccessInvite(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    return ctx.error ?? ok({ invite_url: `/invites/${ctx.server.accessCode}` });
  },
  serverJoinApplications(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    return ctx.error ?? ok(ctx.server.applications.filter((a) => a.status === "pending"));
  },
  serverJoinApplicationDecide(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_SERVER);
    if (ctx.error) return ctx.error;
    const application = ctx.server.applications.find((a) => a.id === req.params.applicationId && a.status === "pending");
    if (!application) return serviceError(404, "not_found", "application not found");
    if (req.params.decision !== "approve" && req.params.decision !== "reject") return badRequest("invalid decision");
    application.status = req.params.decision === "approve" ? "approved" : "rejected";
    if (application.status === "approved") addMember(state, ctx.server, application.user_id, []);
    return ok({ status: application.status });
  },
  serverMemberKick(state, req) {
    const ctx = memberContext(state, req, BIT.KICK_MEMBERS);
    if (ctx.error) return ctx.error;
    if (req.params.userId === ctx.server.owner_id) return serviceError(403, "forbidden", "the owner cannot be kicked");
    if (!ctx.server.members.delete(req.params.userId)) return serviceError(404, "not_found", "member not found");
    return { status: 204 };
  },
  serverMemberRolesSet(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_ROLES);
    if (ctx.error) return ctx.error;
    const member = ctx.server.members.get(req.params.userId);
    if (!member) return serviceError(404, "not_found", "member not found");
    const ids = Array.isArray(req.body?.role_ids) ? req.body.role_ids.map(String) : null;
    if (!ids || ids.some((id) => !ctx.server.roles.some((r) => r.id === id))) return badRequest("invalid role_ids");
    member.role_ids = ids;
    return ok(memberAnswer(state, ctx.server, member));
  },
  serverBans(state, req) {
    const ctx = memberContext(state, req, BIT.BAN_MEMBERS);
    if (ctx.error) return ctx.error;
    return ok(
      [...ctx.server.bans.values()].map((b) => {
        const u = state.users.get(b.user_id) ?? {};
        return { ...b, nickname: u.nickname ?? "", first_name: u.first_name ?? "", last_name: u.last_name ?? "", avatar_url: u.avatar_url ?? null };
      }),
    );
  },
  serverBan(state, req) {
    const ctx = memberContext(state, req, BIT.BAN_MEMBERS);
    if (ctx.error) return ctx.error;
    const seconds = req.body?.duration_seconds;
    if (!Number.isSafeInteger(seconds) || seconds < 0) return badRequest("duration_seconds must be a whole number of seconds");
    const until = seconds > 0 ? new Date(state.clock() + seconds * 1000).toISOString() : null;
    ctx.server.bans.set(req.params.userId, { user_id: req.params.userId, banned_at: now(state), banned_until: until, reason: String(req.body?.reason ?? ""), created_by: ctx.user.nickname });
    return ok({ user_id: req.params.userId, banned_until: until });
  },
  serverUnban(state, req) {
    const ctx = memberContext(state, req, BIT.BAN_MEMBERS);
    if (ctx.error) return ctx.error;
    if (!ctx.server.bans.delete(req.params.userId)) return serviceError(404, "not_found", "ban not found");
    return { status: 204 };
  },
  serverRoleCreate(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_ROLES);
    if (ctx.error) return ctx.error;
    const b = req.body ?? {};
    const mask = readMask(b.permissions);
    if (typeof b.name !== "string" || !b.name.trim() || mask === null) return badRequest("name and permissions are required");
    const role = {
      id: `role-${adminRecords(state).nextId++}`,
      name: b.name.trim(),
      position: Math.max(0, ...ctx.server.roles.map((r) => r.position)) + 1,
      permissions: mask,
      color: String(b.color ?? ""),
      created_at: now(state),
      display_separately_in_members: !!b.display_separately_in_members,
    };
    ctx.server.roles.push(role);
    return { status: 201, body: roleAnswer(role) };
  },
  serverRoleUpdate(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_ROLES);
    if (ctx.error) return ctx.error;
    const role = ctx.server.roles.find((r) => r.id === req.params.roleId);
    if (!role) return serviceError(404, "not_found", "role not found");
    const b = req.body ?? {};
    const special = role.name.toLowerCase();
    if (b.name !== undefined && special === "@everyone" && b.name !== role.name) return badRequest("the @everyone role keeps its name");
    if (b.permissions !== undefined && special === "admin") return badRequest("the admin role keeps its permissions");
    if (b.permissions !== undefined) {
      const mask = readMask(b.permissions);
      if (mask === null) return badRequest("invalid permissions");
      role.permissions = mask;
    }
    if (typeof b.name === "string" && b.name.trim()) role.name = b.name.trim();
    if (typeof b.color === "string") role.color = b.color;
    if (b.display_separately_in_members !== undefined) role.display_separately_in_members = !!b.display_separately_in_members;
    return ok(roleAnswer(role));
  },
  serverRoleDelete(state, req) {
    const ctx = memberContext(state, req, BIT.MANAGE_ROLES);
    if (ctx.error) return ctx.error;
    const index = ctx.server.roles.findIndex((r) => r.id === req.params.roleId);
    if (index < 0) return serviceError(404, "not_found", "role not found");
    if (["@everyone", "admin"].includes(ctx.server.roles[index].name.toLowerCase())) return badRequest("this role cannot be deleted");
    ctx.server.roles.splice(index, 1);
    for (const m of ctx.server.members.values()) m.role_ids = m.role_ids.filter((id) => id !== req.params.roleId);
    return { status: 204 };
  },
  serverInvites(state, req) {
    const ctx = memberContext(state, req, BIT.CREATE_INVITES);
    return ctx.error ?? ok(ctx.server.invites.map(inviteAnswer));
  },
  serverInviteCreate(state, req) {
    const ctx = memberContext(state, req, BIT.CREATE_INVITES);
    if (ctx.error) return ctx.error;
    const b = req.body && typeof req.body === "object" ? req.body : {};
    if (b.expires_in_seconds !== undefined && !(Number.isSafeInteger(b.expires_in_seconds) && b.expires_in_seconds > 0)) return badRequest("invalid expires_in_seconds");
    if (b.max_uses !== undefined && !(Number.isSafeInteger(b.max_uses) && b.max_uses > 0)) return badRequest("invalid max_uses");
    const invite = {
      code: newCode(),
      created_at: now(state),
      expires_at: b.expires_in_seconds ? new Date(state.clock() + b.expires_in_seconds * 1000).toISOString() : null,
      max_uses: b.max_uses ?? null,
      uses: 0,
      is_active: true,
    };
    ctx.server.invites.push(invite);
    return { status: 201, body: inviteAnswer(invite) };
  },
  serverInviteDeactivate(state, req) {
    const ctx = memberContext(state, req, BIT.CREATE_INVITES);
    if (ctx.error) return ctx.error;
    const invite = ctx.server.invites.find((i) => i.code === req.params.code);
    if (!invite) return serviceError(404, "not_found", "invite not found");
    invite.is_active = false;
    return { status: 204 };
  },
  inviteAccept(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const found = findInvite(state, req.params.code);
    if (!found || !found.invite.is_active) return serviceError(404, "not_found", "invite not found");
    const { server, invite } = found;
    const ban = server.bans.get(user.id);
    if (ban && (!ban.banned_until || Date.parse(ban.banned_until) > state.clock())) return serviceError(403, "forbidden", ban.reason ? `banned: ${ban.reason}` : "banned");
    if (invite.expires_at && Date.parse(invite.expires_at) <= state.clock()) return serviceError(410, "gone", "invite expired");
    if (invite.max_uses > 0 && invite.uses >= invite.max_uses) return serviceError(409, "conflict", "invite is full");
    if (server.access.access_mode === "application") return badRequest("this server admits by application");
    if (server.access.rules_enabled && server.access.rules_text.trim() && req.body?.accept_rules !== true) return badRequest("rules must be accepted");
    if (!server.members.has(user.id)) {
      addMember(state, server, user.id, []);
      invite.uses += 1;
    }
    return ok({ server_id: server.id });
  },
  inviteApply(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const found = findInvite(state, req.params.code);
    if (!found || !found.invite.is_active || found.server.access.access_mode !== "application") return serviceError(404, "not_found", "application form not found");
    const { server } = found;
    const answers = Array.isArray(req.body?.answers) ? req.body.answers : [];
    const application = {
      id: `app-${adminRecords(state).nextId++}`,
      status: "pending",
      user_id: user.id,
      user_nickname: user.nickname,
      first_name: user.first_name,
      last_name: user.last_name,
      rules_accepted: req.body?.accept_rules === true,
      created_at: now(state),
      answers: server.access.questions.map((q) => {
        const given = answers.find((x) => String(x?.question_id) === q.id) ?? {};
        return { prompt: q.prompt, text: typeof given.text === "string" ? given.text : "", option_label: Number.isInteger(given.option_index) ? (q.options[given.option_index] ?? "") : "" };
      }),
    };
    server.applications.push(application);
    return { status: 201, body: { id: application.id, status: "pending" } };
  },
  publicServers(state, req) {
    const { user, error } = signedIn(state, req);
    if (error) return error;
    const admin = adminRecords(state);
    const categories = admin.categories;
    const items = [...admin.servers.values()]
      .filter((s) => s.public && !s.blocked)
      .map((s) => ({
        id: s.id,
        name: s.name,
        tag: s.tag,
        description: s.description,
        logo_url: s.logo_url,
        plan: s.plan,
        member_count: s.member_count ?? s.members.size,
        featured: s.featured,
        is_member: s.members.has(user.id),
        access_mode: s.access.access_mode,
        access_code: s.accessCode,
        public_category_id: s.public_category_id,
        public_category_name: categories.find((c) => c.id === s.public_category_id)?.name ?? "",
      }));
    return ok({ items, categories, can_manage_directory: !!user.staff });
  },
  publicDirectoryAdd(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const server = adminRecords(state).servers.get(String(req.body?.server_id ?? "").trim());
    if (!server) return serviceError(404, "not_found", "server not found");
    server.public = true;
    server.featured = true;
    return ok({ server_id: server.id, featured: true });
  },
  publicDirectoryRemove(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const server = adminRecords(state).servers.get(req.params.serverId);
    if (!server) return serviceError(404, "not_found", "server not found");
    server.featured = false;
    return { status: 204 };
  },
  publicDonations(state) {
    return ok(adminRecords(state).donations);
  },
  platformAdminSummary(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const admin = adminRecords(state);
    const servers = [...admin.servers.values()];
    const users = [...state.users.values()];
    return ok({
      registered_users: users.length,
      servers_total: servers.length,
      online_users: users.filter((u) => u.status === "online").length,
      active_sessions: state.sessions.size,
      voice_presence: 0,
      pending_applications: servers.reduce((n, s) => n + s.applications.filter((a) => a.status === "pending").length, 0),
      blocked_users: users.filter((u) => u.blocked).length,
      blocked_servers: servers.filter((s) => s.blocked).length,
      db_pool: { max: 12, acquired: 3, idle: 9 },
      ...admin.summary,
    });
  },
  platformAdminJoinApplications(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const list = [...adminRecords(state).servers.values()].flatMap((s) => s.applications.filter((a) => a.status === "pending").map((a) => ({ ...a, server_name: s.name })));
    return ok(limited(req, list));
  },
  platformAdminUserSearch(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const q = queryOf(req);
    const list = [...state.users.values()].filter((u) => matches(q, u.id, u.email, u.login, u.nickname));
    return ok(limited(req, list).map((u) => ({ id: u.id, nickname: u.nickname, username: u.login, email: u.email, status: u.status, is_blocked: !!u.blocked })));
  },
  platformAdminUserBlocks(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const list = [...state.users.values()].filter((u) => u.blocked);
    return ok(limited(req, list).map((u) => ({ id: u.id, nickname: u.nickname, block_reason: u.blockReason ?? "", blocked_at: u.blockedAt ?? null })));
  },
  platformAdminUserBlock(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const reason = String(req.body?.reason ?? "").trim();
    const user = state.users.get(String(req.body?.user_id ?? ""));
    if (!reason) return badRequest("reason is required");
    if (!user) return serviceError(404, "not_found", "user not found");
    Object.assign(user, { blocked: true, blockReason: reason, blockedAt: now(state) });
    return ok({ id: user.id, is_blocked: true });
  },
  platformAdminUserUnblock(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const user = state.users.get(req.params.userId);
    if (!user?.blocked) return serviceError(404, "not_found", "block not found");
    Object.assign(user, { blocked: false, blockReason: "", blockedAt: null });
    return { status: 204 };
  },
  platformAdminServerSearch(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const q = queryOf(req);
    const list = [...adminRecords(state).servers.values()].filter((s) => matches(q, s.id, s.name, s.tag));
    return ok(limited(req, list).map((s) => ({ id: s.id, name: s.name, tag: s.tag, member_count: s.members.size, is_blocked: s.blocked })));
  },
  platformAdminServerBlocks(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const list = [...adminRecords(state).servers.values()].filter((s) => s.blocked);
    return ok(limited(req, list).map((s) => ({ id: s.id, name: s.name, block_reason: s.block_reason, blocked_at: s.blocked_at })));
  },
  platformAdminServerBlock(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const reason = String(req.body?.reason ?? "").trim();
    const server = adminRecords(state).servers.get(String(req.body?.server_id ?? ""));
    if (!reason) return badRequest("reason is required");
    if (!server) return serviceError(404, "not_found", "server not found");
    Object.assign(server, { blocked: true, block_reason: reason, blocked_at: now(state) });
    return ok({ id: server.id, is_blocked: true });
  },
  platformAdminServerUnblock(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const server = adminRecords(state).servers.get(req.params.serverId);
    if (!server?.blocked) return serviceError(404, "not_found", "block not found");
    Object.assign(server, { blocked: false, block_reason: "", blocked_at: null });
    return { status: 204 };
  },
  platformAdminMessageSearch(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const q = queryOf(req);
    const list = adminRecords(state).messages.filter((m) => matches(q, m.message_id, m.content, m.author_nickname, m.server_name));
    return ok(limited(req, list));
  },
  platformAdminModerationJournal(state, req) {
    const ctx = staffOnly(state, req);
    return ctx.error ?? ok(limited(req, adminRecords(state).journal));
  },
  platformAdminModerate(state, req) {
    const ctx = staffOnly(state, req);
    if (ctx.error) return ctx.error;
    const b = req.body ?? {};
    const reason = String(b.reason ?? "").trim();
    if (!reason) return badRequest("reason is required");
    const admin = adminRecords(state);
    const index = admin.messages.findIndex((m) => m.message_id === String(b.message_id) && m.channel_id === String(b.channel_id));
    if (index < 0) return serviceError(404, "not_found", "message not found");
    const [message] = admin.messages.splice(index, 1);
    admin.journal.unshift({
      id: `mod-${admin.nextId++}`,
      author_nickname: message.author_nickname,
      server_name: message.server_name,
      channel_name: message.channel_name,
      moderator_nickname: ctx.user.nickname,
      created_at: now(state),
      reason,
      content_snapshot: message.content,
    });
    return ok({ ok: true });
  },
};

// The staff inbox of feedback the panel reads.
export function feedbackInbox(state, req, sent = []) {
  const ctx = staffOnly(state, req);
  return ctx.error ?? ok(limited(req, [...sent, ...adminRecords(state).feedback]));
}

// Controls under "/__control/admin".
export const adminControls = {
  // A server with its owner, members ({user_id, role_ids}), roles, bans,
  // invites, access settings and public catalogue fields.
  "POST /admin/servers"(body) {
    const server = seedServer(this.state, body ?? {});
    return { status: 201, body: { id: server.id, access_code: server.accessCode, roles: server.roles.map(roleAnswer) } };
  },
  // Public categories, donations, feedback, messages and summary figures.
  "POST /admin/records"(body) {
    const admin = adminRecords(this.state);
    for (const key of ["categories", "donations", "feedback", "messages", "journal"]) if (Array.isArray(body?.[key])) admin[key] = body[key];
    if (body?.summary) admin.summary = body.summary;
    return { status: 204 };
  },
  // A server as the service holds it (masks as decimal text).
  "POST /admin/server"(body) {
    const server = adminRecords(this.state).servers.get(String(body?.id));
    if (!server) return serviceError(404, "not_found", "server not found");
    return {
      status: 200,
      body: {
        ...serverAnswer(server),
        roles: server.roles.map((r) => ({ ...roleAnswer(r), permissions: r.permissions.toString() })),
        members: [...server.members.values()],
        bans: [...server.bans.values()],
        invites: server.invites,
        access: server.access,
        applications: server.applications,
      },
    };
  },
};
