// Steps the page scenarios share: signing in, moving the page's router,
// reading texts, the personal realtime topics, and the screenshot that must
// not be blank. The stand-in service's control calls are the service's own
// (`ctx.service.control`).
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { distinctColours, solidPng } from "./png.mjs";

// Moves a page's router without a reload.
export async function goToPage(page, route) {
  await page.evaluate((p) => {
    history.pushState({}, "", p);
    window.dispatchEvent(new PopStateEvent("popstate"));
  }, route);
}

export const goTo = (ctx, route) => goToPage(ctx.page, route);

export const pathOf = (page) => page.evaluate(() => location.pathname);

// The text of the first element matching, "" when there is none.
export const textOf = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? "", selector);

// Signs in on the login screen of a page; the login field is emptied first,
// since a page that signed out keeps the last login there.
// landing: waits for the landing route instead of the signed-in layout, since
// a route opened before the landing has settled could be replaced by it.
export async function signInPage(page, login, password = "password123", { timeoutMs = 8000, landing = false } = {}) {
  await page.waitForSelector('[data-screen="login"]', { timeout: timeoutMs });
  await page.$eval('[name="email_or_login"]', (el) => {
    el.focus();
    el.select();
  });
  await page.keyboard.press("Backspace");
  await page.type('[name="email_or_login"]', login);
  await page.type('[name="password"]', password);
  await page.keyboard.press("Enter");
  if (landing) await page.waitForFunction(() => !["/login", "/hub", "/"].includes(location.pathname), { timeout: timeoutMs });
  else await page.waitForSelector('[data-screen="signed-in"]', { timeout: timeoutMs });
}

export const signIn = (ctx, login, password = "password123", options = {}) => signInPage(ctx.page, login, password, options);

// A new user of the stand-in service, signed in on the scenario's page.
export async function signedInUser(ctx, login, nickname) {
  await ctx.useService();
  const user = await ctx.service.addUser({ login, nickname, email: `${login}@example.test` });
  await signIn(ctx, login);
  return user;
}

// Replaces the text of a field (found by selector) with value.
export async function fill(page, selector, value) {
  await page.waitForSelector(selector, { timeout: 5000 });
  await page.$eval(selector, (el) => {
    el.focus();
    el.select?.();
  });
  await page.keyboard.press("Backspace");
  if (value) await page.type(selector, value);
}

export const fillNamed = (page, name, value) => fill(page, `[name="${name}"]`, value);

// The realtime topics every signed-in page subscribes to, sorted.
export const personalTopics = (id) => [`dm-user:${id}`, `dm-user:${id}:calls`, `notifications:${id}`, `channels-unread:${id}`].sort();

// Waits for the user's one socket on the stand-in service to hold exactly
// the personal topics; its sockets then.
export async function waitForPersonalTopics(ctx, userId) {
  return ctx.waitFor(
    async () => {
      const sockets = (await ctx.service.realtime()).filter((s) => s.userId === userId);
      const channels = sockets.flatMap((s) => s.channels).sort();
      return sockets.length === 1 && JSON.stringify(channels) === JSON.stringify(personalTopics(userId)) ? sockets : null;
    },
    { timeoutMs: 10000, what: `one socket of ${userId} subscribed to the personal topics` },
  );
}

// A screenshot of the scenario's page (or of another page of the scenario),
// checked not blank; its file.
export async function shot(ctx, name, page = null) {
  let png;
  let file;
  if (page) {
    png = Buffer.from(await page.screenshot({ type: "png" }));
    mkdirSync(ctx.shotsDir, { recursive: true });
    file = path.join(ctx.shotsDir, `${name}-${ctx.engine}.png`);
    writeFileSync(file, png);
  } else ({ png, file } = await ctx.screenshot(name));
  ctx.assert.ok(distinctColours(png) > 8, `the screenshot ${file} looks blank`);
  return file;
}

// The stand-in's seeded servers with a member signed up beside their owner
// (who is someone else).
export async function seeded(ctx, memberFields = {}) {
  await ctx.useService();
  const owner = await ctx.service.addUser({ login: "olga", nickname: "Olga" });
  const member = await ctx.service.addUser({ login: "mila", nickname: "Mila", ...memberFields });
  const ids = await ctx.service.control("POST", "/community/seed", { ownerId: owner.id, memberId: member.id });
  return { owner, member, ids };
}

// A user uploads a one-colour avatar of the given size the way the page
// does (multipart field "file"); the address the service names it by.
export async function uploadAvatar(service, userId, { width = 96, height = 96, colour = [230, 120, 20] } = {}) {
  const { accessToken } = await service.session(userId);
  const form = new FormData();
  form.append("file", new Blob([solidPng(width, height, colour)], { type: "image/png" }), "avatar.png");
  const response = await fetch(`${service.apiBase}/users/me/avatar`, { method: "POST", headers: { Authorization: `Bearer ${accessToken}` }, body: form });
  const text = await response.text();
  if (!response.ok) throw new Error(`avatar upload: ${response.status} ${text}`);
  return JSON.parse(text).avatar_url;
}

// Waits until an image element matching the selector has drawn a picture
// of the given size.
export async function waitForPicture(ctx, page, selector, { width, height }, what) {
  await ctx.waitFor(
    () => page.evaluate((s, w, h) => [...document.querySelectorAll(s)].some((img) => img.complete && img.naturalWidth === w && img.naturalHeight === h), selector, width, height).catch(() => false),
    { timeoutMs: 10000, what },
  );
}
