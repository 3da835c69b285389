import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { RING_CIRCUMFERENCE, ScoreRing } from "../src/shared/ScoreRing";
import { ConfirmStrip } from "../src/shared/ConfirmStrip";
import { Icon } from "../src/look/Icon";
import { Wordmark } from "../src/look/Wordmark";

describe("ScoreRing", () => {
  it.each([
    [null, RING_CIRCUMFERENCE, "–"],
    [100, 0, "100"],
    [140, 0, "140"],
    [-5, RING_CIRCUMFERENCE, "-5"],
    [50, RING_CIRCUMFERENCE / 2, "50"],
  ])("value %s draws offset %s and shows %s", (value, offset, text) => {
    const { container } = render(<ScoreRing value={value} />);
    const arc = container.querySelector(".score-ring__arc")!;
    expect(Number(arc.getAttribute("stroke-dashoffset"))).toBeCloseTo(offset, 6);
    expect(Number(arc.getAttribute("stroke-dasharray"))).toBeCloseTo(2 * Math.PI * 19, 6);
    expect(container.querySelector(".score-ring__value")!.textContent).toBe(text);
  });

  it("gives each ring its own gradient", () => {
    const { container } = render(
      <>
        <ScoreRing value={1} />
        <ScoreRing value={2} />
      </>,
    );
    const ids = [...container.querySelectorAll("linearGradient")].map((g) => g.id);
    expect(new Set(ids).size).toBe(2);
    const arcs = [...container.querySelectorAll(".score-ring__arc")];
    arcs.forEach((arc, i) => expect(arc.getAttribute("stroke")).toBe(`url(#${ids[i]})`));
  });
});

function strip(busy: boolean, withInput = false) {
  const onCancel = vi.fn();
  const onConfirm = vi.fn();
  const outer = vi.fn();
  render(
    <div onKeyDown={outer}>
      <button type="button">outside</button>
      <ConfirmStrip
        text="Eliminare?"
        cancelLabel="Annulla"
        confirmLabel="Elimina"
        workingLabel="Attendere…"
        busy={busy}
        onCancel={onCancel}
        onConfirm={onConfirm}
      >
        {withInput && <input aria-label="password" />}
      </ConfirmStrip>
    </div>,
  );
  return { onCancel, onConfirm, outer };
}

describe("ConfirmStrip", () => {
  it("ignores Escape while busy, with both buttons disabled and the working text shown", () => {
    const { onCancel, onConfirm, outer } = strip(true);
    fireEvent.keyDown(screen.getByRole("alertdialog"), { key: "Escape" });
    expect(onCancel).not.toHaveBeenCalled();
    expect(outer).not.toHaveBeenCalled();
    expect((screen.getByText("Annulla") as HTMLButtonElement).disabled).toBe(true);
    // The working button keeps the focus it may hold: announced as disabled, it refuses presses.
    const working = screen.getByRole("button", { name: "Attendere…" });
    expect(working.getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(working);
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.getByRole("alertdialog").getAttribute("aria-busy")).toBe("true");
  });

  it("treats Escape as cancel when idle and keeps it from outer handlers", () => {
    const { onCancel, outer } = strip(false);
    expect(document.activeElement).toBe(screen.getByText("Annulla"));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(outer).not.toHaveBeenCalled();
  });

  it("keeps Tab inside: inputs and enabled buttons cycle both ways", () => {
    strip(false, true);
    const input = screen.getByLabelText("password");
    const cancel = screen.getByText("Annulla");
    const confirm = screen.getByText("Elimina");

    confirm.focus();
    fireEvent.keyDown(confirm, { key: "Tab" });
    expect(document.activeElement).toBe(input);

    fireEvent.keyDown(input, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(confirm);

    // A Tab in the middle is left to the browser.
    cancel.focus();
    const middle = fireEvent.keyDown(cancel, { key: "Tab" });
    expect(middle).toBe(true);
    expect(document.activeElement).toBe(cancel);
  });

  it("while busy, Tab either way stays on the working button", () => {
    strip(true);
    const dialog = screen.getByRole("alertdialog");
    const working = screen.getByRole("button", { name: "Attendere…" });
    dialog.focus();
    for (const shiftKey of [false, true, false]) {
      expect(fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey })).toBe(false);
      expect(document.activeElement).toBe(working);
    }
  });
});

describe("Icon and Wordmark", () => {
  it.each([
    [{ name: "lock" }, "icon"],
    [{ name: "lock", size: "sm" as const, filled: true }, "icon icon--sm icon--filled"],
    [{ name: "lock", size: "xl" as const, className: "extra" }, "icon icon--xl extra"],
  ])("classes of %j", (props, classes) => {
    const { container } = render(<Icon {...props} />);
    expect(container.querySelector("svg")!.getAttribute("class")).toBe(classes);
  });

  it("draws nothing for an unknown name", () => {
    const { container } = render(<Icon name="no-such-icon" />);
    const svg = container.querySelector("svg")!;
    expect(svg.getAttribute("viewBox")).toBe("0 0 24 24");
    expect(svg.children.length).toBe(0);
  });

  it("names the product with or without the registered mark", () => {
    const first = render(<Wordmark />);
    expect(first.container.textContent).toBe("Quorel® Vedu");
    expect(first.container.querySelector(".logo__reg")).not.toBeNull();
    first.unmount();
    const second = render(<Wordmark registered={false} />);
    expect(second.container.textContent).toBe("Quorel Vedu");
    expect(second.container.querySelector(".logo__reg")).toBeNull();
  });
});
