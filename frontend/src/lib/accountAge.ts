// Limits of a freshly registered account, and the texts that tell about them.

export type AccountLevel = "NEW" | "WARM" | "ACTIVE" | "TRUSTED";

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const NEW_FOR = 10 * MINUTE;
const WARM_FOR = HOUR;
const ACTIVE_FOR = 24 * HOUR;

export interface AccountAge {
  level: AccountLevel;
  // When direct messages and server creation open (while NEW).
  opensAt: number;
  // When the limited period ends (before TRUSTED).
  endsAt: number;
}

export function accountAge(user: { created_at?: unknown } | null | undefined, now: number): AccountAge | null {
  const created = typeof user?.created_at === "string" ? Date.parse(user.created_at) : Number.NaN;
  if (!Number.isFinite(created)) return null;
  const age = now - created;
  const level: AccountLevel = age < NEW_FOR ? "NEW" : age < WARM_FOR ? "WARM" : age < ACTIVE_FOR ? "ACTIVE" : "TRUSTED";
  return { level, opensAt: created + NEW_FOR, endsAt: created + ACTIVE_FOR };
}

export type PluralForm = "one" | "few" | "many";

export function russianPlural(n: number): PluralForm {
  const mod10 = n % 10;
  const mod100 = n % 100;
  if (mod10 === 1 && mod100 !== 11) return "one";
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return "few";
  return "many";
}

const MINUTES = { one: "минуту", few: "минуты", many: "минут" } as const;
const HOURS = { one: "час", few: "часа", many: "часов" } as const;

export function remainingTimeText(ms: number): string {
  if (ms <= 0) return "сейчас";
  if (ms < HOUR) {
    const minutes = Math.ceil(ms / MINUTE);
    return `${minutes} ${MINUTES[russianPlural(minutes)]}`;
  }
  const hours = Math.ceil(ms / HOUR);
  return `${hours} ${HOURS[russianPlural(hours)]}`;
}

export function directMessageLimitText(user: { created_at?: unknown } | null | undefined, now: number): string | null {
  const age = accountAge(user, now);
  switch (age?.level) {
    case "NEW":
      return `Личные сообщения откроются примерно через ${remainingTimeText(age.opensAt - now)}. Это временное ограничение после регистрации.`;
    case "WARM":
      return "Личные сообщения уже доступны, но для нового аккаунта пока действуют временное ограничение по частоте написания сообщений.";
    case "ACTIVE":
      return "Ограничения для личных сообщений почти сняты и продолжат ослабевать автоматически.";
    default:
      return null;
  }
}

export function serverCreationLimitText(user: { created_at?: unknown } | null | undefined, now: number): string | null {
  const age = accountAge(user, now);
  switch (age?.level) {
    case "NEW":
      return `Создание сервера откроется примерно через ${remainingTimeText(age.opensAt - now)}. Это временное ограничение для новых аккаунтов.`;
    case "WARM":
    case "ACTIVE":
      return "Создание сервера уже доступно, но стартовые ограничения для нового аккаунта ещё постепенно снимаются.";
    default:
      return null;
  }
}

export function accountAgeNotice(
  user: { created_at?: unknown } | null | undefined,
  now: number,
): { title: string; text: string } | null {
  const age = accountAge(user, now);
  switch (age?.level) {
    case "NEW":
      return {
        title: "Для нового аккаунта действуют временные ограничения",
        text: `Личные сообщения и создание сервера откроются примерно через ${remainingTimeText(age.opensAt - now)}. До этого часть действий может быть временно ограничена в целях безопасности платформы.`,
      };
    case "WARM":
      return {
        title: "Ограничения уже ослаблены",
        text: "Личные сообщения и создание сервера уже доступны, но некоторые действия всё ещё могут ограничиваться. Обычно эти ограничения уходят в течение первого часа.",
      };
    case "ACTIVE":
      return {
        title: "Аккаунт почти полностью разблокирован",
        text: "Большинство стартовых ограничений уже снято. Временные ограничения нового аккаунта уйдут автоматически в течение первых суток.",
      };
    default:
      return null;
  }
}
