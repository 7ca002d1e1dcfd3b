import { describe, expect, it } from "vitest";

import { parseJsonExact } from "./exactJson";

describe("exact JSON answers", () => {
  it("hands integers beyond 2^53 - 1 on as their digits and leaves the rest as JSON.parse reads it", () => {
    const text =
      '{"mask":9223372036854775807,"low":1152921504606846977,"safe":9007199254740991,"neg":-9007199254740993,' +
      '"frac":0.12345678901234567891,"exp":1.5e12345678901234567,"big_frac":12345678901234567.5,' +
      '"text":"id 12345678901234567890 \\" 99999999999999999","list":[18446744073709551615,3]}';
    expect(parseJsonExact(text)).toEqual({
      mask: "9223372036854775807",
      low: "1152921504606846977",
      safe: 9007199254740991,
      neg: "-9007199254740993",
      frac: 0.12345678901234567891,
      exp: Infinity,
      big_frac: 12345678901234567.5,
      text: 'id 12345678901234567890 " 99999999999999999',
      list: ["18446744073709551615", 3],
    });
  });

  it("fails on what JSON.parse fails on", () => {
    expect(() => parseJsonExact("")).toThrow(SyntaxError);
    expect(() => parseJsonExact('{"a":12345678901234567890')).toThrow(SyntaxError);
  });
});
