// The themes of a profile's banner and their names; an unknown theme shows as
// the first.
export const BANNER_THEMES = ["aurora", "ember", "forest", "ocean", "violet", "mono", "nexus"] as const;
export type BannerTheme = (typeof BANNER_THEMES)[number];

export const BANNER_LABELS: Record<BannerTheme, string> = {
  aurora: "Полярное сияние",
  ember: "Янтарь",
  forest: "Лес",
  ocean: "Океан",
  violet: "Аметист",
  mono: "Графит",
  nexus: "Нексус",
};

export function bannerTheme(value: unknown): BannerTheme {
  return BANNER_THEMES.includes(value as BannerTheme) ? (value as BannerTheme) : "aurora";
}
