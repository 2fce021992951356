// Accessibility check of a page as it stands: no serious or critical violation of WCAG 2.x A/AA.
import assert from "node:assert/strict";
import { AxeBuilder } from "@axe-core/playwright";

export async function assertAccessible(page, what) {
  const result = await new AxeBuilder({ page })
    .withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"])
    .analyze();
  const bad = result.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
  assert.equal(bad.length, 0, (what || "page") + ": " + bad.map((v) =>
    v.id + " (" + v.impact + "): " + v.nodes.slice(0, 3).map((n) => n.target.join(" ")).join("; ")).join(" | "));
}
