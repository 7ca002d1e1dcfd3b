import { describe, expect, it } from "vitest";

import { voiceCardTexts } from "./voiceCard";

describe("the card over a voice channel", () => {
  it.each([
    [{ connecting: false, canConnect: true, canSpeak: true }, "Нажмите подключиться, чтобы войти в голосовой канал.", "Подключиться", false],
    [{ connecting: false, canConnect: true, canSpeak: false }, "Вы можете подключиться и слушать участников, но говорить в этом канале нельзя.", "Подключиться", false],
    [{ connecting: false, canConnect: false, canSpeak: false }, "Канал виден, но ваша роль не даёт права подключаться к звонку.", "Нет доступа", true],
    [{ connecting: true, canConnect: true, canSpeak: true }, "Подключаемся…", "Подключаемся…", true],
  ])("%o reads %j with the button %j (disabled %s)", (input, text, button, disabled) => {
    expect(voiceCardTexts(input)).toEqual({ text, button, disabled });
  });
});
