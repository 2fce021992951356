/*
 * Builds the HTML of two start-up gates, one for failed prerequisites and one for the licence
 * agreement, and answers the requests their scripts send. Each page is a shared head, a fixed body
 * and a script placed after the elements it uses. The script posts to its endpoint, which writes
 * the outcome to the configuration store and replies with JSON that the page turns into text. The
 * configuration is where the outcome is left for the launcher, and a page that succeeds tries to
 * close its own window.
 */
#include "setup/gate_pages.h"

#include <httplib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "api/frame/json_reply.h"
#include "api/frame/page_serving.h"
#include "foundation/build_settings.h"
#include "setup/setup_context.h"
#include "setup/system_check.h"

namespace kivrel::setup {

namespace {

using Json = nlohmann::ordered_json;

// The palette and the shared rules come from the shared style sheet, as on every other page.
constexpr std::string_view kFrameStyle =
    R"page(<link rel="stylesheet" href="/assets/kivrel_common.css">
<script src="/assets/kivrel_common.js"></script>
<style>
  body { min-height: 100vh; display: flex; align-items: center; justify-content: center; }
  main.card {
    width: 100%; max-width: 620px; margin: 24px; padding: 36px 40px; border-radius: 16px;
    background: var(--panel); border: 1px solid var(--line); box-shadow: 0 12px 40px rgba(0,0,0,.45);
  }
  .wordmark { text-align: center; font-size: 32px; font-weight: 800; color: var(--accent);
              letter-spacing: .12em; margin: 0; }
  .tagline { text-align: center; font-size: 10px; text-transform: uppercase; color: var(--muted);
             letter-spacing: .22em; margin: 6px 0 24px; }
  h1.section-title { font-size: 17px; font-weight: 600; text-align: center; margin: 0 0 6px; }
  .sub-line { font-size: 13px; color: var(--muted); text-align: center; margin: 0 0 22px; line-height: 1.5; }
  .check-list { list-style: none; margin: 0 0 22px; padding: 0; }
  .check-item { display: flex; gap: 12px; padding: 10px 0; border-bottom: 1px solid var(--line); }
  .check-item:last-child { border-bottom: 0; }
  .check-icon { width: 20px; text-align: center; }
  .check-label { font-size: 14px; }
  .check-label.ok { color: var(--accent2); }
  .check-label.err { color: var(--bad); }
  .check-detail { font-size: 12px; color: var(--muted); margin-top: 2px; }
  .success-block { text-align: center; color: var(--accent2); margin: 0 0 22px; }
  .success-block .tick { font-size: 32px; display: block; }
  .eula-box { background: var(--bg); color: var(--muted); border: 1px solid var(--line);
              border-radius: 8px; padding: 14px; max-height: 260px; overflow-y: auto;
              font: 12px/1.5 Consolas, "Courier New", monospace; white-space: pre-wrap; margin: 0 0 18px; }
  .eula-box:focus { outline: 2px solid var(--accent); outline-offset: 2px; }
  .checkbox-row { display: flex; align-items: center; gap: 10px; font-size: 14px; margin: 0 0 14px; }
  .checkbox-row input { accent-color: var(--accent); width: 18px; height: 18px; }
  .feedback { text-align: center; font-size: 12px; min-height: 18px; margin: 0 0 12px; }
  .feedback.ok { color: var(--accent2); }
  .feedback.err { color: var(--bad); }
  .btn { display: block; width: 100%; padding: 12px; border-radius: 8px; border: 0;
         font: inherit; font-size: 15px; cursor: pointer; }
  .btn-primary { background: var(--accent); color: #0f1216; font-weight: 600; }
  .btn-primary:disabled { opacity: .35; cursor: default; }
  .btn:focus-visible { outline: 2px solid var(--text); outline-offset: 2px; }
  .support-note { text-align: center; font-size: 11px; color: var(--muted); margin: 18px 0 0; }
  .support-note a { color: var(--accent); }
  [hidden] { display: none !important; }
</style>
)page";

// Leaves the main, body and html elements open for the caller to close. The title goes in as it
// stands, so it must be fixed text or already escaped. The shared script is loaded here, ahead of
// the page scripts that use its Kivrel object.
std::string page_head(std::string_view title) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "<link rel=\"icon\" href=\"data:,\">\n<title>";
  out += title;
  out += "</title>\n";
  out += kFrameStyle;
  out +=
      "</head>\n<body>\n<main class=\"card\">\n"
      "<p class=\"wordmark\">Selvarin</p>\n"
      "<p class=\"tagline\">Email Forensics \u00a0•\u00a0 Thread Reconstruction</p>\n";
  return out;
}

constexpr std::string_view kPrereqsScript = R"page(<script>
(function () {
  "use strict";
  const { $, build } = Kivrel;
  const list = $("checks");
  const button = $("recheck");
  const done = $("passed");
  const status = $("status");
  function row(ok, label, detail) {
    return build("li", { class: "check-item" },
      build("span", { class: "check-icon", role: "img", "aria-label": ok ? "passed" : "failed", text: ok ? "✓" : "✗" }),
      build("div", {}, build("div", { class: "check-label " + (ok ? "ok" : "err"), text: label }),
        build("div", { class: "check-detail", text: detail })));
  }
  function outlookDetail(r) {
    if (r.new_outlook_active) return "New Outlook detected — classic desktop Outlook required (COM/MAPI not available in New Outlook)";
    if (r.outlook_ok) return "Classic Outlook detected (" + (r.outlook_version || "unknown version") + ")";
    return r.outlook_error || "Outlook not accessible — ensure Outlook is installed and has been opened at least once";
  }
  function render(r) {
    const outlookOk = r.outlook_ok && !r.new_outlook_active;
    list.replaceChildren(
      row(r.windows_ok, "Windows operating system", r.windows_ok ? "Windows detected" : "Selvarin requires Windows 10 or 11"),
      row(outlookOk, "Microsoft Outlook (classic desktop)", outlookDetail(r)),
      row(r.has_local_data, "Local mailbox file (.pst or .ost)", r.has_local_data ? "Local mailbox file found" : "No local .pst or .ost file detected — Selvarin requires a locally cached mailbox"),
      row(r.disk_space_ok, "Disk space (500 MB free)", r.disk_space_ok ? "Sufficient disk space available" : "Less than 500 MB free — please free up space"),
      row(r.port_available, "Port 8000 available", r.port_available ? "Port 8000 is free" : "Port 8000 is in use — close any application using it"));
  }
  async function recheck() {
    button.disabled = true;
    button.textContent = "Checking…";
    status.textContent = "Checking the prerequisites…";
    try {
      const res = await fetch("/api/prereqs-recheck", { method: "POST" });
      const r = await res.json();
      render(r);
      if (r.passed) {
        done.hidden = false;
        list.hidden = true;
        button.hidden = true;
        status.textContent = "Prerequisites met.";
        setTimeout(() => window.close(), 1500);
        return;
      }
      status.textContent = "One or more requirements are still not met.";
    } catch (e) {
      status.textContent = "The check could not be run. Please try again.";
    }
    button.disabled = false;
    button.textContent = "Re-check prerequisites";
  }
  button.addEventListener("click", recheck);
  recheck();
})();
</script>
)page";

// The button follows the checkbox, so nothing is posted until the box is ticked. After a failure
// the button is set from the box again, not simply enabled, because the box may have been cleared
// while the request was running. The verdict is read from the reply's "success" field and not from
// the HTTP status, so the endpoint must send that field in both cases.
constexpr std::string_view kEulaScript = R"page(<script>
(function () {
  "use strict";
  const { $ } = Kivrel;
  const box = $("agree");
  const button = $("continue");
  const feedback = $("feedback");
  function say(text, kind) {
    feedback.textContent = text;
    feedback.className = "feedback " + kind;
  }
  box.addEventListener("change", () => { button.disabled = !box.checked; });
  button.addEventListener("click", async () => {
    button.disabled = true;
    button.textContent = "Saving…";
    try {
      const res = await fetch("/api/accept-eula", { method: "POST" });
      const r = await res.json();
      if (r.success) {
        button.textContent = "✓ Agreement accepted";
        say("Selvarin will continue shortly…", "ok");
        setTimeout(() => window.close(), 1500);
        return;
      }
      say(r.message || "Could not save. Please try again.", "err");
    } catch (e) {
      say("Connection error. Please try again.", "err");
    }
    button.disabled = !box.checked;
    button.textContent = "Continue";
  });
})();
</script>
)page";

// Opens the file on each call, so a changed agreement shows at the next page load. Binary mode
// keeps the bytes as they are on disk.
std::string read_agreement(const SetupContext& ctx) {
  std::ifstream in(ctx.resource_path("LICENSE.txt"), std::ios::binary);
  if (!in) return kBuiltInAgreement;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return kBuiltInAgreement;
  return text.str();
}

// Now in UTC: 2026-01-02T03:04:05.123456+00:00.
std::string utc_timestamp_now() {
  using namespace std::chrono;
  // One clock reading feeds both the seconds and the fraction, so the two parts belong to the same
  // moment.
  const auto now = system_clock::now();
  // Keeps only the part below one second: 1767323045123456 microseconds since the epoch leave
  // 123456.
  const auto micros = duration_cast<microseconds>(now.time_since_epoch()).count() % 1000000;
  const std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[96];
  // The fraction is padded to six digits, so 42 microseconds print as ".000042" and texts of this
  // form sort in time order. The fixed offset is right because gmtime_r gave UTC fields.
  std::snprintf(out, sizeof out, "%s.%06lld+00:00", buf, static_cast<long long>(micros));
  return out;
}

void reply(httplib::Response& res, const Json& body) {
  api::reply_json(res, body.dump());
}

}  // namespace

// A const at namespace scope is private to its file by default; the extern declaration in the
// header is what lets other files use it. The text is put together during static initialisation
// because the address comes from a function call, so initialisers in other files must not count on
// it being ready.
const std::string kBuiltInAgreement =
    std::string(
        "Selvarin licence agreement (short form)\n\n"
        "This copy of Selvarin is provided for evaluation. You may use it on a single device. You "
        "may not redistribute it or reverse engineer it.\n\n"
        "Selvarin is provided as it is, without warranty of any kind.\n\n"
        "All mail data is processed on this device. None of it is sent to the maker or to anyone "
        "else. The update check at start-up sends only the program's version number, and can be "
        "switched off in Settings.\n\n"
        "Questions: write to ") +
    support_contact_address() + ".\n";

// Makes text fit for element content and for quoted attribute values. Each source character is
// looked at once, so the ampersands written here are not escaped again: "R&D" becomes "R&amp;D".
// Text that is already escaped would be escaped a second time, so pass it raw. UTF-8 sequences go
// through unchanged, since their bytes never equal these ASCII characters.
std::string escape_html(std::string_view text) {
  std::string out;
  // The extra eighth is only an estimate to save reallocations; longer results still grow as
  // needed.
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Returns a shell with no check results in it: the list holds one waiting row until the script has
// fetched the first verdict. The ids "checks", "passed", "status" and "recheck" are looked up by
// that script and must change together with it.
std::string prereqs_failed_page(std::string_view support_address) {
  std::string out = page_head("Selvarin — Prerequisites");
  out +=
      "<h1 class=\"section-title\">Prerequisites check failed</h1>\n"
      "<p class=\"sub-line\">Selvarin requires Microsoft Outlook (classic desktop version) with a "
      "local mailbox file. One or more requirements were not met.</p>\n"
      "<ul class=\"check-list\" id=\"checks\" aria-label=\"Prerequisites\">\n"
      "<li class=\"check-item\"><span class=\"check-icon\" aria-hidden=\"true\">⏳</span><div>"
      "<div class=\"check-label\">Running check…</div><div class=\"check-detail\">Please wait"
      "</div></div></li>\n</ul>\n"
      "<div class=\"success-block\" id=\"passed\" hidden><span class=\"tick\" "
      "aria-hidden=\"true\">✓</span>Prerequisites met — Selvarin will continue automatically."
      "</div>\n"
      "<p class=\"feedback\" id=\"status\" role=\"status\" aria-live=\"polite\"></p>\n"
      "<button type=\"button\" class=\"btn btn-primary\" id=\"recheck\">Re-check prerequisites"
      "</button>\n"
      "<p class=\"support-note\">Need help? <a href=\"mailto:";
  // Escaped once and used twice, in the quoted link target and as the visible text.
  const std::string address = escape_html(support_address);
  out += address + "\">" + address + "</a></p>\n</main>\n";
  // Must come after the markup, because the script looks up its elements the moment it runs.
  out += kPrereqsScript;
  out += "</body>\n</html>\n";
  return out;
}

// Takes the agreement as plain text, not HTML. Its line breaks survive because the box is styled
// to keep white space. The button starts disabled to match the unticked box, as the script reacts
// only to later changes.
std::string eula_page(std::string_view agreement_text) {
  std::string out = page_head("Selvarin — Licence Agreement");
  out +=
      "<h1 class=\"section-title\">Licence Agreement</h1>\n"
      "<p class=\"sub-line\">Please read the following before continuing.</p>\n"
      "<div class=\"eula-box\" tabindex=\"0\" role=\"region\" aria-label=\"Agreement text\">";
  // Without escaping, an angle bracket or ampersand in the licence file would be read as markup.
  out += escape_html(agreement_text);
  out +=
      "</div>\n<div class=\"checkbox-row\"><input type=\"checkbox\" id=\"agree\">"
      "<label for=\"agree\">I have read and agree to the Terms of Service</label></div>\n"
      "<p class=\"feedback\" id=\"feedback\" role=\"status\" aria-live=\"polite\"></p>\n"
      "<button type=\"button\" class=\"btn btn-primary\" id=\"continue\" disabled>Continue"
      "</button>\n</main>\n";
  out += kEulaScript;
  out += "</body>\n</html>\n";
  return out;
}

// The context is not needed, but the parameter has to stay so that the function fits the route
// table's Handler type.
void serve_prereqs_failed_page(SetupContext&, const httplib::Request&, httplib::Response& res) {
  api::forbid_framing(res);
  res.set_content(prereqs_failed_page(support_contact_address()), "text/html; charset=utf-8");
}

// Runs the check afresh on each call, stores the overall verdict and replies with the details. The
// reply is the same whether or not the verdict could be stored.
void prereqs_recheck_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  // Free space is measured by this call and not remembered from start-up. The port probed is the
  // main server's, not the one this server listens on.
  const SystemCheck check = run_system_check(*ctx.installation, ctx.free_space(), ctx.main_port);
  const bool passed = recheck_passed(check);
  try {
    // A failed check is written too, so an earlier pass does not outlive a later failure.
    ctx.config.update([&](Json& c) { c["prereqs_passed"] = passed; });
  } catch (const std::exception&) {
    // Nothing recorded: the launcher keeps waiting, and the page still shows the verdict.
  }
  reply(res, recheck_record(check));
}

// Needs no stored state: the text is read and the page built for each request.
void serve_eula_page(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  api::forbid_framing(res);
  res.set_content(eula_page(read_agreement(ctx)), "text/html; charset=utf-8");
}

// Records consent and the time it was given. The page judges the result by "success", so a failed
// save is an ordinary JSON reply with the reason in "message", which the page shows to the user.
void accept_eula_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  try {
    const std::string at = utc_timestamp_now();
    // Both fields are set in one update, so the flag is not handed to the store without its time.
    ctx.config.update([&](Json& c) {
      c["eula_accepted"] = true;
      c["eula_accepted_at"] = at;
    });
    // Stands after the update inside the try block: success is reported only once the update has
    // returned without throwing.
    reply(res, {{"success", true}, {"message", "Agreement accepted"}});
  } catch (const std::exception& e) {
    reply(res, {{"success", false}, {"message", std::string("Could not save: ") + e.what()}});
  }
}

void instance_endpoint(SetupContext& ctx, const httplib::Request&, httplib::Response& res) {
  // No store may keep it, though it proves nothing once this server is gone.
  res.set_header("Cache-Control", "no-store");
  reply(res, {{"instance", ctx.instance_nonce}});
}

}  // namespace kivrel::setup
