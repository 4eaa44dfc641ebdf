// The keyboard, the focus and the places of things in the workspace, end to end in Chromium against
// `zarni-host serve`: panels and dialogs close with Escape and give the focus back to the button
// that opened them, forms take the focus, and no notice that comes or goes moves a button or a row
// under the pointer. Positions are measured before and after.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { note_file, hold_first, messages, open_browser, open_main, prepared_home, remove_home, settled, start_host, type Host } from '../harness';

const tables = messages();
const en = (key: string) => tables.en[key] ?? key;
const bn = (key: string) => tables.bn[key] ?? tables.en[key] ?? key;

let browser: Awaited<ReturnType<typeof open_browser>>;
beforeAll(async () => {
  browser = await open_browser();
});
afterAll(async () => {
  await browser?.close();
});

// What has the focus: its tag, its data-cmd or its text, enough to tell the controls apart.
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    return `${el.tagName.toLowerCase()}:${el.dataset.cmd ?? el.dataset.path ?? el.textContent?.trim() ?? ''}`;
  });
}

async function top_of(page: Page, selector: string): Promise<{ top: number; left: number }> {
  return page.locator(selector).first().evaluate((el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, left: r.left };
  });
}

describe('keyboard, focus and places in the workspace', () => {
  let host: Host;
  let vault: string;
  let page: Page;
  beforeAll(async () => {
    const prepared = prepared_home({
      '02-notes/Plan.md': note_file('# Plan\n\nThe plan.\n'),
      '02-notes/Trips/Rome.md': note_file('# Rome\n\nThe trip.\n'),
    });
    vault = prepared.vault;
    host = await start_host([], prepared.home);
    ({ page } = await open_main(browser.context, host));
    await page.locator('.tree button.note[data-path="02-notes/Plan.md"]').waitFor();
  });
  afterAll(async () => {
    await page?.close();
    await host?.stop();
    if (host) remove_home(host);
  });

  it('the ask and review panels take the keyboard, close with Escape and hand the focus back', async () => {
    const ask = page.locator('header [data-tour="ai"]');
    await ask.click();
    await page.locator('.ask-panel').waitFor();
    await expect.poll(() => focused(page)).toBe('textarea:');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.ask-panel').count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:' + en('ui.header.ask'));

    const review = page.getByRole('button', { name: en('ui.header.review'), exact: true });
    await review.click();
    await page.locator('.review-panel, aside.side-panel').first().waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('aside.side-panel').count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:' + en('ui.header.review'));

    // Over an open panel, Escape closes the dialog on top only.
    await ask.click();
    await page.locator('.ask-panel').waitFor();
    await page.locator('[data-cmd="settings"]').click();
    await page.locator('.overlay.settings').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.overlay.settings').count()).toBe(0);
    expect(await page.locator('.ask-panel').count()).toBe(1);
    await expect.poll(() => focused(page)).toBe('button:settings');
    await ask.click();
    await expect.poll(() => page.locator('.ask-panel').count()).toBe(0);
  });

  it("a note's history and the manual, left with Escape, hand the focus back to their buttons", async () => {
    await page.locator('.tree button.note[data-path="02-notes/Plan.md"]').click();
    await page.locator('[data-cmd="history"]').click();
    await page.locator('.history[role="dialog"]').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.history[role="dialog"]').count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:history');

    await page.locator('header [data-tour="manual"]').click();
    await page.locator('.manual-view').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.manual-view').count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:?');
  });

  it('the folder form takes the focus and Escape gives it back to its button', async () => {
    await page.locator('[data-cmd="new-folder"]').click();
    await expect.poll(() => focused(page)).toBe('input:');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByPlaceholder(en('ui.tree.folder_name')).count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:new-folder');
  });

  it('the folder deletion can be answered "keep it", which keeps the folder and the focus on it', async () => {
    const folder = '.tree button.folder[data-path="02-notes/Trips"]';
    await page.locator(folder).click({ button: 'right' });
    await page.locator('[data-cmd="delete-folder"]').click();
    await page.locator('[data-cmd="delete-folder-no"]').waitFor();
    await expect.poll(() => focused(page)).toBe('button:delete-folder-no');
    expect(await page.locator('[data-cmd="delete-folder-no"]').textContent()).toBe(en('ui.tree.delete_no'));
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.context-menu').count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:02-notes/Trips');
    // Escape leaves the confirmation the same way.
    await page.locator(folder).click({ button: 'right' });
    await page.locator('[data-cmd="delete-folder"]').click();
    await page.locator('[data-cmd="delete-folder-no"]').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.locator('.context-menu').count()).toBe(0);
    await expect.poll(() => focused(page)).toBe('button:02-notes/Trips');
    await settled(page);
    expect(host.calls('delete_folder')).toEqual([]);
    expect(existsSync(join(vault, '02-notes', 'Trips', 'Rome.md'))).toBe(true);
  });

  it('choosing a folder that can be made a book moves no row of the tree', async () => {
    const row = '.tree button.note[data-path="02-notes/Plan.md"]';
    await page.locator('.tree button.folder[data-path="02-notes"]').click();
    await settled(page);
    const before = await top_of(page, row);
    await page.locator('.tree button.folder[data-path="02-notes/Trips"]').click();
    await page.getByRole('button', { name: en('ui.book.make') }).waitFor();
    expect(await top_of(page, row)).toEqual(before);
    await page.locator('.tree button.folder[data-path="02-notes"]').click();
    await expect.poll(() => page.getByRole('button', { name: en('ui.book.make') }).count()).toBe(0);
    expect(await top_of(page, row)).toEqual(before);
  });

  it("the dictation's model notice in the ask panel does not move the ask button", async () => {
    await page.locator('header [data-tour="ai"]').click();
    await page.locator('.ask-panel textarea').fill('Where is the plan?');
    const send = '.ask-panel [data-cmd="ask-send"]';
    const before = await top_of(page, send);
    // Without a dictation model the dictation answers with the model it needs.
    await page.locator('.ask-panel .dictation button').first().click();
    await page.locator('.ask-panel .dictation .model-need').waitFor();
    expect(await top_of(page, send)).toEqual(before);
    await page.locator('header [data-tour="ai"]').click();
  });

  it('at 800 by 600 the header keeps every button in view in both languages', async () => {
    await page.setViewportSize({ width: 800, height: 600 });
    try {
      for (const [lang, label] of [['en', en('ui.header.en')], ['bn', bn('ui.header.bn')]] as const) {
        await page.locator(`.langs button[data-lang="${lang}"]`).click();
        await expect.poll(() => page.locator(`.langs button[data-lang="${lang}"].on`).count()).toBe(1);
        await settled(page);
        const fit = await page.evaluate(() => {
          const buttons = [...document.querySelectorAll<HTMLElement>('header.header button')];
          return {
            scroll: document.documentElement.scrollWidth - window.innerWidth,
            out: buttons.filter((b) => b.getBoundingClientRect().right > window.innerWidth + 0.5).map((b) => b.textContent),
            wide: [...document.querySelectorAll<HTMLElement>('body *')].filter((b) => b.getBoundingClientRect().right > window.innerWidth + 0.5).slice(0, 5).map((b) => b.tagName + '.' + b.className),
          };
        });
        expect(fit, `${lang} (${label})`).toEqual({ scroll: 0, out: [], wide: [] });
      }
      await page.locator('.langs button[data-lang="en"]').click();
    } finally {
      await page.setViewportSize({ width: 1280, height: 800 });
    }
  });
});

describe('setup', () => {
  it('leaving the models step shows at once that the notes are opening', async () => {
    const host = await start_host();
    try {
      const { page } = await open_main(browser.context, host);
      await page.locator('[data-cmd="default-vault"]').click();
      const go = page.locator('[data-cmd="models-download"]');
      await go.waitFor();
      const held = await hold_first(page, 'download_models');
      await go.click();
      // While the download is still being asked for, both buttons rest and the line says why.
      await expect.poll(() => held.arrived).toBe(true);
      expect(await go.isDisabled()).toBe(true);
      expect(await page.locator('[data-cmd="models-later"]').isDisabled()).toBe(true);
      expect(await page.locator('.setup-going').textContent()).toBe(bn('ui.setup.opening'));
      held.release();
      await page.locator('.workspace').waitFor();
      await page.close();
    } finally {
      await host.stop();
      remove_home(host);
    }
  });
});
