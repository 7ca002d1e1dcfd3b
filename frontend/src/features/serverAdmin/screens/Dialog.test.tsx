import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { mountScreen, type MountedScreen } from "../../settings/screens/testMount";
import { DISCARD_QUESTION_TEXT, Dialog } from "./common";

describe("admin dialog", () => {
  let screen: MountedScreen;
  const onClose = vi.fn();
  const clickBeside = () => screen.press("backdrop");
  const question = () => screen.container.querySelector("[data-discard-question]");

  beforeEach(() => {
    onClose.mockReset();
    screen = mountScreen();
  });
  afterEach(() => screen.unmount());

  async function show(flags: { busy?: boolean; dirty?: boolean }) {
    await screen.render(
      <Dialog name="probe" title="Probe" onClose={onClose} {...flags}>
        <p>body</p>
      </Dialog>,
    );
    screen.container.querySelector(".vl-admin-backdrop")?.setAttribute("name", "backdrop");
  }

  it.each([
    ["an untouched form closes", {}, 1, false],
    ["a request in flight keeps it open", { busy: true }, 0, false],
    ["an edited form asks first", { dirty: true }, 0, true],
    ["an edited form with a request in flight neither closes nor asks", { busy: true, dirty: true }, 0, false],
  ])("a click beside it: %s", async (_label, flags, closes, asks) => {
    await show(flags);
    await clickBeside();
    expect(onClose).toHaveBeenCalledTimes(closes);
    expect(!!question()).toBe(asks);
  });

  it("the question keeps the form or closes it as the user answers; a click inside never closes", async () => {
    await show({ dirty: true });
    await screen.press("backdrop");
    expect(question()?.textContent).toContain(DISCARD_QUESTION_TEXT);
    await screen.press("discard-keep");
    expect(question()).toBeNull();
    await clickBeside();
    await screen.press("discard-confirm");
    expect(onClose).toHaveBeenCalledTimes(1);
    screen.container.querySelector<HTMLElement>("[data-dialog=probe] p")?.click();
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
