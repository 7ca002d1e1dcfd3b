import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryRouter } from "react-router-dom";

vi.mock("../../../service/session/authContext", () => ({ useAuth: () => ({ user: { id: "u1", email: "anna@x.ru" }, refreshMe: async () => undefined }) }));
vi.mock("../api", () => ({ settingsCaller: async (name: string) => (name === "feedbackAdminAccess" ? { allowed: false } : {}) }));
vi.mock("./ProfileTab", () => ({ ProfileTab: () => null }));

import { SettingsWindow } from "./SettingsWindow";
import { mountScreen, type MountedScreen } from "./testMount";

describe("settings window feedback", () => {
  let screen: MountedScreen;
  beforeEach(() => {
    screen = mountScreen();
  });
  afterEach(() => screen.unmount());

  const field = (name: string) => screen.container.querySelector<HTMLInputElement>(`[name="${name}"]`);

  it("keeps the typed draft when the form is closed and opened again", async () => {
    await screen.render(
      <MemoryRouter initialEntries={["/settings"]}>
        <SettingsWindow />
      </MemoryRouter>,
    );
    await screen.press("feedback-open");
    expect(field("feedback-contact")?.value).toBe("anna@x.ru");
    await screen.type("feedback-contact", "me@x.ru");
    await act(async () => {
      const message = screen.container.querySelector<HTMLTextAreaElement>("[name='feedback-message']")!;
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set?.call(message, "Кнопка не видна");
      message.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await screen.press("feedback-consent");
    await screen.press("feedback-close");
    expect(field("feedback-consent")).toBeNull();
    await screen.press("feedback-open");
    expect(field("feedback-contact")?.value).toBe("me@x.ru");
    expect(field("feedback-consent")?.checked).toBe(true);
    expect(screen.container.querySelector<HTMLTextAreaElement>("[name='feedback-message']")?.value).toBe("Кнопка не видна");
  });
});
