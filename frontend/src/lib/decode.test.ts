import { describe, expect, it } from "vitest";
import { finiteNumber, flag, idText, isFiniteNumber, isRecord, list, looseIdText, looseRecord, numberOrNull, optionalText, record, text, trimmedText } from "./decode";

const obj = { a: 1 };
const arr = [1, "x"];

// The inputs every reader is held against, in this order in each row below.
const inputs: unknown[] = [Number.NaN, Infinity, -Infinity, 0, 42, -1.5, "", " a ", "7", true, false, obj, arr, null, undefined];

const readers: [string, (v: unknown) => unknown, unknown[]][] = [
  //                             NaN     Inf     -Inf    0    42    -1.5   ""     " a "  "7"   true   false  obj    arr    null   undefined
  ["isRecord", isRecord, [false, false, false, false, false, false, false, false, false, false, false, true, false, false, false]],
  ["record", record, [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, obj, {}, {}, {}]],
  ["looseRecord", looseRecord, [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, obj, arr, {}, {}]],
  ["list", list, [[], [], [], [], [], [], [], [], [], [], [], [], arr, [], []]],
  ["text", text, ["", "", "", "", "", "", "", " a ", "7", "", "", "", "", "", ""]],
  ["trimmedText", trimmedText, ["", "", "", "", "", "", "", "a", "7", "", "", "", "", "", ""]],
  ["idText", idText, ["", "", "", "0", "42", "-1.5", "", " a ", "7", "", "", "", "", "", ""]],
  ["looseIdText", looseIdText, ["NaN", "Infinity", "-Infinity", "0", "42", "-1.5", "", " a ", "7", "", "", "", "", "", ""]],
  ["optionalText", optionalText, [undefined, undefined, undefined, undefined, undefined, undefined, undefined, " a ", "7", undefined, undefined, undefined, undefined, undefined, undefined]],
  ["isFiniteNumber", isFiniteNumber, [false, false, false, true, true, true, false, false, false, false, false, false, false, false, false]],
  ["finiteNumber", finiteNumber, [0, 0, 0, 0, 42, -1.5, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
  ["numberOrNull", numberOrNull, [null, null, null, 0, 42, -1.5, null, null, null, null, null, null, null, null, null]],
  ["flag", flag, [false, false, false, false, false, false, false, false, false, true, false, false, false, false, false]],
];

describe("readers of untyped values", () => {
  it.each(readers)("%s", (_name, read, expected) => {
    expect(inputs.map((v) => read(v))).toEqual(expected);
  });

  it("record and list hand back the very value they accept", () => {
    expect(record(obj)).toBe(obj);
    expect(looseRecord(arr)).toBe(arr);
    expect(list(arr)).toBe(arr);
  });

  it.each([
    ["text", (v: unknown) => text(v, "none"), ["abc", "abc"], [7, "none"], ["", ""]],
    ["finiteNumber", (v: unknown) => finiteNumber(v, -1), [3, 3], [Number.NaN, -1], ["3", -1]],
    ["finiteNumber to undefined", (v: unknown) => finiteNumber(v, undefined), [0, 0], [Infinity, undefined], [null, undefined]],
    ["flag", (v: unknown) => flag(v, null), [false, false], [0, null], ["true", null]],
    ["flag to undefined", (v: unknown) => flag(v, undefined), [true, true], [1, undefined]],
  ] as [string, (v: unknown) => unknown, ...[unknown, unknown][]][])("%s takes the given fallback", (_name, read, ...pairs) => {
    for (const [input, want] of pairs) expect(read(input)).toEqual(want);
  });
});
