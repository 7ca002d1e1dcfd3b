// The service's legal documents: their versions and public links, used for
// consents at registration and in payment dialogs, and the footer links.
// The texts ship with the page; screens only link to the public site.

const env = import.meta.env;

// The service's public site, which hosts the legal pages and the external
// registration page (a build setting).
export const PUBLIC_SITE_URL = (env.VITE_PUBLIC_SITE_URL === undefined ? "https://velmora.app" : env.VITE_PUBLIC_SITE_URL)
  .trim()
  .replace(/\/+$/, "");
export const LEGAL_BASE_URL = `${PUBLIC_SITE_URL}/legal`;

export type LegalDocumentKey = "privacy" | "terms" | "rules" | "offer";

export type LegalDocument = {
  key: LegalDocumentKey;
  slug: LegalDocumentKey;
  title: string;
  shortTitle: string;
  revisionDate: string;
  version: string;
  description: string;
  body: string;
};

const REVISION_DATE = "03.04.2026";

export const LEGAL_DOCUMENTS: Record<LegalDocumentKey, LegalDocument> = {
  privacy: {
    key: "privacy",
    slug: "privacy",
    title: "Политика обработки персональных данных сервиса Velmora",
    shortTitle: "Политика обработки персональных данных",
    revisionDate: REVISION_DATE,
    version: "privacy-v1",
    description: "Какие данные сервис получает, зачем и как долго хранит.",
    body: [
      "1. Общие положения. Политика описывает обработку персональных данных пользователей сервиса Velmora.",
      "2. Состав данных. Сервис обрабатывает данные учётной записи, адрес электронной почты и технические данные устройства.",
      "3. Цели обработки. Данные нужны для входа, защиты аккаунта, работы сообщений, голосовых и видеокомнат.",
      "4. Хранение. Данные хранятся, пока существует учётная запись, и удаляются по запросу пользователя.",
      "5. Права пользователя. Пользователь может запросить сведения о своих данных, их исправление или удаление.",
    ].join("\n"),
  },
  terms: {
    key: "terms",
    slug: "terms",
    title: "Пользовательское соглашение сервиса Velmora",
    shortTitle: "Пользовательское соглашение",
    revisionDate: REVISION_DATE,
    version: "terms-v1",
    description: "Условия использования сервиса, права и обязанности сторон.",
    body: [
      "1. Предмет соглашения. Соглашение определяет условия использования сервиса Velmora.",
      "2. Учётная запись. Пользователь отвечает за сохранность данных для входа и действия в своём аккаунте.",
      "3. Возраст. Сервисом могут пользоваться лица, достигшие 13 лет.",
      "4. Ограничения. Администрация вправе ограничить доступ при нарушении соглашения или правил сообщества.",
      "5. Изменения. Новая редакция соглашения вступает в силу с момента публикации.",
    ].join("\n"),
  },
  rules: {
    key: "rules",
    slug: "rules",
    title: "Правила сообщества сервиса Velmora",
    shortTitle: "Правила сообщества",
    revisionDate: REVISION_DATE,
    version: "rules-v1",
    description: "Как общаться на платформе и что на ней запрещено.",
    body: [
      "1. Уважение. Не допускаются оскорбления, травля и угрозы.",
      "2. Безопасность. Запрещены мошенничество, вредоносные ссылки и распространение чужих данных.",
      "3. Контент. Запрещён незаконный контент и материалы, нарушающие права других людей.",
      "4. Модерация. Нарушения могут привести к ограничению или блокировке аккаунта.",
    ].join("\n"),
  },
  offer: {
    key: "offer",
    slug: "offer",
    title: "Публичная оферта на оказание услуг сервиса Velmora",
    shortTitle: "Публичная оферта",
    revisionDate: REVISION_DATE,
    version: "offer-v1",
    description: "Условия платных услуг, пожертвований и подписок.",
    body: [
      "1. Предмет оферты. Оферта определяет условия оказания платных услуг сервиса Velmora.",
      "2. Акцепт. Оплата услуги означает согласие с условиями оферты.",
      "3. Оплата. Стоимость услуг указывается на странице оплаты до её подтверждения.",
      "4. Возврат. Возврат средств производится в порядке, установленном законом.",
    ].join("\n"),
  },
};

// The footer's order.
export const LEGAL_DISPLAY_ORDER: readonly LegalDocumentKey[] = ["terms", "privacy", "rules", "offer"];

export function legalDocumentBySlug(slug: string): LegalDocument | null {
  const key = String(slug ?? "") as LegalDocumentKey;
  return Object.prototype.hasOwnProperty.call(LEGAL_DOCUMENTS, key) ? LEGAL_DOCUMENTS[key] : null;
}

export function legalDocumentUrl(slug: LegalDocumentKey): string {
  return `${LEGAL_BASE_URL}/${slug}`;
}

// The versions and links the user consents to.
export const LegalDocumentRefs = {
  TERMS: { version: "terms-v1", url: legalDocumentUrl("terms") },
  PERSONAL_DATA: { version: "privacy-v1", url: legalDocumentUrl("privacy") },
  AGE_CONFIRMATION: { version: "age-v1", url: legalDocumentUrl("terms") },
  COMMUNITY_RULES: { version: "rules-v1", url: legalDocumentUrl("rules") },
  OFFER: { version: "offer-v1", url: legalDocumentUrl("offer") },
} as const;
