import { describe, expect, it } from "vitest";

import { ApiError, userMessageFor } from "../../service/api/errors";
import { categoryErrors, channelErrors } from "./dialogErrors";

const api = (status: number, message: string) => new ApiError(message, { status, rawMessage: message });
// An answer of the service as the client hands it over: the message already
// in Russian, the service's own words and code beside it.
const service = (status: number, code: string, raw: string) => new ApiError(userMessageFor(status, code, raw), { status, code, rawMessage: raw });

describe("channel and category dialog errors", () => {
  it("maps statuses, whole status numbers and words, else keeps the message or the fallback", () => {
    const cases: Array<[string, string]> = [
      [channelErrors.create(api(403, "nope")), "Недостаточно прав для создания канала"],
      [channelErrors.create(new Error("request Unauthorized")), "Вы не авторизованы. Перезайдите в аккаунт"],
      [channelErrors.create(new Error("")), "Не удалось создать канал"],
      [channelErrors.edit(new Error("error 404 here")), "Канал не найден"],
      // 4040 is not the status 404.
      [channelErrors.edit(new Error("code 4040")), "code 4040"],
      [channelErrors.edit(new Error("Positions OVERLAP")), "Positions OVERLAP"],
      [channelErrors.remove(api(403, "x")), "Недостаточно прав для удаления канала"],
      [categoryErrors.create(api(404, "x")), "Сервер не найден"],
      [categoryErrors.rename(api(404, "x")), "Категория не найдена"],
      [categoryErrors.rename(api(400, "")), "Некорректные данные"],
      [categoryErrors.remove(new Error("boom")), "boom"],
      // Matched by what the service said, not by the text shown for it.
      [channelErrors.create(service(400, "forbidden", "no rights here")), "Недостаточно прав для создания канала"],
      [channelErrors.edit(service(400, "bad_request", "channel not found")), "Канал не найден"],
      [categoryErrors.rename(service(400, "", "Unauthorized")), "Вы не авторизованы. Перезайдите в аккаунт"],
      [channelErrors.remove(service(500, "", "upstream answered 403")), "Недостаточно прав для удаления канала"],
      [channelErrors.edit(service(409, "conflict", "positions overlap")), userMessageFor(409, "conflict", "positions overlap")],
    ];
    for (const [got, want] of cases) expect(got).toBe(want);
  });
});
