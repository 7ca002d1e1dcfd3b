import { describe, expect, it } from "vitest";
import { addChosenFiles, attachmentLimitError, canSendMessage, MB, sendFailure } from "./sendRules";

const file = (name: string, mb: number) => ({ name, size: mb * MB });

describe("attachment limits", () => {
  it.each([
    ["ten files", Array.from({ length: 10 }, (_, i) => file(`f${i}`, 1)), "Pro", "Нельзя прикрепить больше 9 файлов за одно сообщение."],
    ["nine files", Array.from({ length: 9 }, (_, i) => file(`f${i}`, 1)), "Pro", null],
    ["30 MB on Pro", [file("big.zip", 30)], "Pro", "Файл big.zip превышает лимит 25 MB для текущего тарифа"],
    ["30 MB on Platinum", [file("big.zip", 30)], "platinum_year", null],
    ["exactly 5 MB on free", [file("a.png", 5)], "", null],
    ["a byte over 5 MB on free", [{ name: "a.png", size: 5 * MB + 1 }], "free", "Файл a.png превышает лимит 5 MB для текущего тарифа"],
  ])("channel: %s", (_label, files, plan, error) => {
    expect(attachmentLimitError(files, "channel", plan)).toBe(error);
  });

  it("direct messages allow 5 MB whatever the plan", () => {
    expect(attachmentLimitError([file("a.bin", 6)], "dm", "platinum")).toBe("Файл a.bin превышает лимит 5 MB");
  });

  it("choosing files: the channel drops the selection, the direct chat keeps what it had", () => {
    const had = [file("a", 1)];
    expect(addChosenFiles(had, [file("b", 30)], { kind: "channel", plan: "pro" })).toEqual({
      files: [],
      dialog: "Файл b превышает лимит 25 MB для текущего тарифа",
    });
    expect(addChosenFiles(had, [file("b", 6)], { kind: "dm" })).toEqual({ files: had, dialog: "Файл b превышает лимит 5 MB" });
    expect(addChosenFiles(had, new Array(9).fill(file("x", 1)), { kind: "channel", plan: "pro" }).dialog).toBe(
      "Нельзя прикрепить больше 9 файлов за одно сообщение.",
    );
    expect(addChosenFiles(had, [file("b", 1)], { kind: "channel", plan: "pro", canAttach: false })).toEqual({
      files: [],
      dialog: "Ваша роль не может прикреплять файлы в этом чате.",
    });
  });

  it("sends only with text or files, with the right, and not twice", () => {
    expect(canSendMessage("  ", 0, true, false)).toBe(false);
    expect(canSendMessage("  ", 1, true, false)).toBe(true);
    expect(canSendMessage("hi", 0, false, false)).toBe(false);
    expect(canSendMessage("hi", 0, true, true)).toBe(false);
  });
});

describe("send failures", () => {
  it.each([
    ["HTTP 429", "channel", { kind: "inline", text: "Чат перегружен. Попробуйте отправить сообщение чуть позже." }],
    ["Chat Is Busy", "channel", { kind: "inline", text: "Чат перегружен. Попробуйте отправить сообщение чуть позже." }],
    ["", "channel", { kind: "inline", text: "Не удалось отправить сообщение" }],
    ["File too large for current plan", "channel", { kind: "file-dialog", text: "File too large for current plan" }],
    ["malware detected", "channel", { kind: "file-dialog", text: "malware detected" }],
    ["limit is 5MB", "dm", { kind: "file-dialog", text: "limit is 5MB" }],
    ["unsupported file type", "dm", { kind: "inline", text: "unsupported file type" }],
  ] as const)("%j in %s", (message, kind, outcome) => {
    expect(sendFailure(message, kind)).toEqual(outcome);
  });
});
