// The integration tabs of the settings dialog in the real window: each opens,
// saves one change from its controls, and the tab's own read command (or the
// integrations record) answers it back. A screenshot of each goes to
// velmor-settings-<tab>.png.

import { callCommand, check, until } from "./harness.mjs";

async function has(sid, command) {
  const probe = await callCommand(sid, command, {});
  return !(probe.ok === false && probe.value === `Command ${command} not found`);
}

async function read(sid, command) {
  const answer = await callCommand(sid, command, {});
  check(answer.ok, `${command} answers`, JSON.stringify(answer).slice(0, 300));
  return answer.value;
}

async function switchOn(sid, integration) {
  const on = await callCommand(sid, "update_integration", { integration, enabled: true });
  check(on.ok, `update_integration switches ${integration} on`, JSON.stringify(on));
}

// `ui`: the run's helpers { sync, shown, click, screenshot }.
export async function integrationTabs(sid, ui) {
  const { sync, shown, click, screenshot } = ui;
  const opened = await sync(sid, "const b = document.getElementById('open-settings'); return !!b && b.offsetParent !== null;");
  if (!opened) await click(sid, "#sidebar-toggle");
  await click(sid, "#open-settings");
  await shown(sid, "#settings");
  const panel = (tab) => `#settings [data-settings='${tab}']`;
  const open = async (tab) => {
    await click(sid, `#settings [data-tab='${tab}']`);
    await shown(sid, panel(tab));
  };
  // Another tab and back: the tab reads the switches again when shown.
  const reopen = async (tab) => {
    await click(sid, "#settings [data-tab='account']");
    await open(tab);
  };
  const controlsOn = (tab) =>
    until(`the ${tab} controls enabled`, () => sync(sid, `const f = document.querySelector("${panel(tab)} fieldset"); return !!f && !f.disabled;`));
  const value = (css) => sync(sid, `const e = document.querySelector(${JSON.stringify(css)}); return e && (e.type === 'checkbox' ? e.checked : e.value);`);

  // Calendario: its only control is the switch.
  if (await has(sid, "calendar_get_sync_config")) {
    await switchOn(sid, "calendar");
    await open("calendar");
    const box = `${panel("calendar")} input[name='calendar-enabled']`;
    await until("the calendar switch on", async () => (await value(box)) === true);
    await click(sid, box);
    // Switching a source off deletes its data: a confirmation says what goes.
    const asked = await until("the switch-off confirmation", () =>
      sync(sid, "const m = document.querySelector('.modal.confirm'); return m && m.textContent;"));
    check(asked.includes("Se eliminarán de este equipo los eventos del calendario"),
      "switching the calendar off asks first, saying what will be deleted", asked);
    await screenshot(sid, "velmor-settings-switch-off");
    await click(sid, ".modal.confirm button.danger");
    const after = await until("the calendar switch stored off", async () => {
      const config = await read(sid, "get_integrations_config");
      return config.calendar_enabled === false ? config : null;
    });
    check(after.calendar_enabled === false, "the Calendario tab's switch is stored by update_integration");
    await screenshot(sid, "velmor-settings-calendar");
    await switchOn(sid, "calendar");
  }

  if (await has(sid, "teams_get_sync_config")) {
    await switchOn(sid, "teams");
    await open("teams");
    await controlsOn("teams");
    const before = await read(sid, "teams_get_sync_config");
    const select = `${panel("teams")} select[name='history-days']`;
    await until("the Teams history read", async () => (await value(select)) === String(before.history_days));
    const wanted = before.history_days === 30 ? 90 : 30;
    await click(sid, `${select} option[value='${wanted}']`);
    const saved = await until("the Teams history saved", async () => {
      const config = await read(sid, "teams_get_sync_config");
      return config.history_days === wanted ? config : null;
    });
    check(saved.include_chats === before.include_chats && saved.include_channels === before.include_channels,
      "the Teams tab saves its history and keeps the other settings", JSON.stringify([before, saved]));
    await screenshot(sid, "velmor-settings-teams");
  } else {
    console.log("note: the Teams commands are not in this build; the Teams tab is not saved");
  }

  if (await has(sid, "email_get_sync_config")) {
    await switchOn(sid, "outlook");
    await open("email");
    await controlsOn("email");
    const before = await read(sid, "email_get_sync_config");
    const box = `${panel("email")} input[name='folder-archive']`;
    await until("the mail folder switches read", async () => (await value(box)) === before.include_archive);
    await click(sid, box);
    const saved = await until("the Archivo switch saved", async () => {
      const config = await read(sid, "email_get_sync_config");
      return config.include_archive === !before.include_archive ? config : null;
    });
    check(saved.include_inbox === before.include_inbox && saved.history_days === before.history_days,
      "the Email tab saves the Archivo folder and keeps the rest", JSON.stringify([before, saved]).slice(0, 400));
    await screenshot(sid, "velmor-settings-email");
  }

  if (await has(sid, "onenote_get_sync_config")) {
    await switchOn(sid, "onenote");
    await open("onenote");
    await controlsOn("onenote");
    const before = await read(sid, "onenote_get_sync_config");
    const box = `${panel("onenote")} input[name='include-attachments']`;
    await until("the OneNote switches read", async () => (await value(box)) === before.include_attachments);
    await click(sid, box);
    const saved = await until("the attachments switch saved", async () => {
      const config = await read(sid, "onenote_get_sync_config");
      return config.include_attachments === !before.include_attachments ? config : null;
    });
    check(JSON.stringify(saved.enabled_notebook_ids) === JSON.stringify(before.enabled_notebook_ids),
      "the OneNote tab saves its attachments switch and keeps the notebooks", JSON.stringify([before, saved]));
    await screenshot(sid, "velmor-settings-onenote");
  }

  if (await has(sid, "onedrive_get_sync_config")) {
    const switches = await read(sid, "get_integrations_config");
    if (switches.onedrive_enabled !== true) {
      await open("onedrive");
      const off = await until("the OneDrive tab while off", () =>
        sync(sid, "const p = document.getElementById('onedrive-off'); return p && p.textContent;"));
      check(off === "Activa OneDrive para ver las carpetas disponibles", "the OneDrive tab while off says how to see the folders", off);
      await switchOn(sid, "onedrive");
      await reopen("onedrive");
    } else {
      await open("onedrive");
    }
    await controlsOn("onedrive");
    const before = await read(sid, "onedrive_get_sync_config");
    const select = `${panel("onedrive")} select[name='sync-interval']`;
    await until("the OneDrive frequency read", async () => (await value(select)) === String(before.sync_interval_minutes));
    const wanted = before.sync_interval_minutes === 120 ? 60 : 120;
    await click(sid, `${select} option[value='${wanted}']`);
    const saved = await until("the OneDrive frequency saved", async () => {
      const config = await read(sid, "onedrive_get_sync_config");
      return config.sync_interval_minutes === wanted ? config : null;
    });
    check(JSON.stringify(saved.synced_folders) === JSON.stringify(before.synced_folders),
      "the OneDrive tab saves its frequency and keeps the folders", JSON.stringify([before, saved]).slice(0, 400));
    await screenshot(sid, "velmor-settings-onedrive");
    // Back to manual, so no automatic run starts during the rest of the test.
    await click(sid, `${select} option[value='${before.sync_interval_minutes}']`);
    await until("the OneDrive frequency restored", async () =>
      (await read(sid, "onedrive_get_sync_config")).sync_interval_minutes === before.sync_interval_minutes);
  }

  await click(sid, "#settings button[aria-label='Cerrar']");
  await until("the settings to close", async () => !(await sync(sid, "return !!document.getElementById('settings');")));
  if (!opened) await click(sid, "#sidebar-toggle");
}
