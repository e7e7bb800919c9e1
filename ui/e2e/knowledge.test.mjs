// Browser test of the knowledge page against the real application. A fake Ollama server on
// 127.0.0.1 gives the embeddings (its /api/embed waits until the test lets it answer, so the
// indexing state is seen for sure) and serves a web page. Files are chosen through the file
// dialog's test-mode answers; a web address, indexing progress, search by name and by content,
// a Markdown document edited and an earlier version restored, the trash, and an agent given two
// folders in its knowledge card, with the access checked from both sides. The accessibility
// check covers the page, its dialogs, the editor and the card.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WAIT, answerNextDialog, launchBrowser, openEnglishPage, screenshotPath, startTarget } from './harness.mjs';
import { assertNamedControls } from './axe.mjs';

const REAL = !!process.env.VORTELL_BIN;

/** Vectors counted from the words of a text: texts sharing words are near. */
function vector(text) {
  const v = new Array(64).fill(0);
  for (const w of text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().match(/[a-z0-9]{3,}/g) ?? []) {
    let h = 0;
    for (const c of w) h = (h * 31 + c.charCodeAt(0)) >>> 0;
    v[h % 64] += 1;
  }
  return v;
}

/** Ollama's version, model list and /api/embed (held until `release`), and one web page. */
async function startFakes() {
  let release;
  const released = new Promise((ok) => (release = ok));
  let embedded = 0;
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', async () => {
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.url === '/api/version') return json(200, { version: '0.5.7' });
      if (req.url === '/api/tags') return json(200, { models: [{ name: 'nomic-embed-text:latest', details: { family: 'nomic-bert', families: ['nomic-bert'] } }] });
      if (req.url === '/api/embed') {
        await released;
        const input = JSON.parse(body).input;
        embedded += input.length;
        return json(200, { model: 'nomic-embed-text:latest', embeddings: input.map(vector) });
      }
      if (req.url === '/hours.html') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
        return res.end('<html><head><title>Opening hours</title></head><body><h1>Opening hours</h1><p>The clinic opens at eight on weekdays and on Saturday mornings.</p></body></html>');
      }
      json(404, {});
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  return { base: `http://127.0.0.1:${server.address().port}`, release: () => release(), embedded: () => embedded, close: () => new Promise((ok) => server.close(ok)) };
}

describe('knowledge page', { skip: REAL ? false : 'needs the real application (VORTELL_BIN)' }, () => {
  let fakes;
  let files;
  let target;
  let browser;
  let page;

  before(async () => {
    fakes = await startFakes();
    files = mkdtempSync(join(tmpdir(), 'vortell-kn-files-'));
    writeFileSync(join(files, 'prices.txt'), 'Price list\n\nA cardiology consultation costs 250 lei. Blood tests cost 80 lei.\n');
    writeFileSync(join(files, 'NOTES.MD'), '# Parking\n\nThe car park behind the clinic is free for patients.\n');
    writeFileSync(join(files, 'photo.jpeg'), 'not a document');
    target = await startTarget();
    browser = await launchBrowser();
    ({ page } = await openEnglishPage(browser, target, { name: 'knowledge', route: '#/knowledge' }));
    await target.command('settings_update', { patch: { local_llm_endpoint: `${fakes.base}/v1` } });
  });

  after(async () => {
    await browser?.close();
    await target?.close();
    await fakes?.close();
    if (files) rmSync(files, { recursive: true, force: true });
  });

  const dialog = () => page.getByRole('dialog').last();
  const row = (name) => page.locator(`.kn-pane li.kn-row[data-node="${name}"]`);
  const addMenu = async (item) => {
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByRole('menuitem', { name: new RegExp(item) }).click();
  };

  it('adds files chosen in the file dialog and a web page, and shows their indexing until done', async () => {
    await page.getByText('No documents yet').waitFor();
    await assertNamedControls(page, 'the empty knowledge page');

    // The dialog answers the three files; the image is skipped.
    await answerNextDialog(target, [join(files, 'prices.txt'), join(files, 'NOTES.MD'), join(files, 'photo.jpeg')]);
    await addMenu('Upload files');
    await page.getByText('1 file skipped: only PDF, DOCX, TXT, CSV and Markdown are accepted.').waitFor();
    await page.getByText('2 documents added. Indexing runs locally.').waitFor();
    await row('prices.txt').locator('[data-status="indexing"]').waitFor();
    await row('NOTES.MD').waitFor();

    // A cancelled dialog adds nothing.
    await answerNextDialog(target, null);
    await addMenu('Upload files');
    await page.locator('.kn-pane li.kn-row').nth(1).waitFor();

    await addMenu('Add a link');
    await dialog().getByLabel('Address').fill('example');
    await dialog().getByText('The address must start with http:// or https://.').waitFor();
    assert.equal(await dialog().getByRole('button', { name: 'Add', exact: true }).isDisabled(), true);
    await assertNamedControls(page, 'the add-link dialog');
    const address = `${fakes.base}/hours.html`;
    await dialog().getByLabel('Address').fill(address);
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText(`“${address}” was added and is being indexed.`).waitFor();
    await row(address).waitFor();
    await page.screenshot({ path: screenshotPath('knowledge-indexing') });

    // The embeddings answer: every row leaves the indexing state.
    fakes.release();
    for (const name of ['prices.txt', 'NOTES.MD', address]) await row(name).locator('[data-status]').waitFor({ state: 'detached', timeout: 60_000 });
    await page.getByTestId('kn-stats').getByText(/^3 docs · [1-9]\d* chunks$/).waitFor();
    assert.ok(fakes.embedded() >= 3);
    await assertNamedControls(page, 'the knowledge page with documents');
  });

  it('searches by name, and inside the documents from two characters', async () => {
    const box = page.getByRole('searchbox', { name: 'Search documents…' });
    await box.fill('pric');
    await page.getByText('Results for “pric”').waitFor();
    await row('prices.txt').waitFor();
    assert.equal(await row('NOTES.MD').count(), 0);
    // A word only the text holds: the content search finds the document and shows the passage.
    await box.fill('cardiology');
    await row('prices.txt').locator('.kn-snippet').getByText(/cardiology consultation/).waitFor();
    await box.fill('zzzz');
    await page.getByText('No document or folder contains “zzzz”.').waitFor();
    await box.fill('');
    await row('NOTES.MD').waitFor();

    // The agents' own passage search, from the tree's footer.
    await page.getByRole('button', { name: 'Test search' }).click();
    const search = dialog();
    await search.getByRole('textbox', { name: 'Question' }).fill('How much is a cardiology consultation?');
    await search.getByRole('button', { name: 'Search', exact: true }).click();
    const hit = search.locator('.kn-hit').first();
    await hit.getByText(/^prices\.txt · (p\. 1|#1)$/).waitFor();
    await hit.getByText(/A cardiology consultation costs 250 lei/).waitFor();
    await assertNamedControls(page, 'the search test');
    await search.getByRole('button', { name: 'Close' }).first().click();
  });

  it("shows a file's extracted text read-only and makes an editable Markdown copy", async () => {
    await row('prices.txt').click();
    const editor = page.getByTestId('kn-editor');
    await editor.getByText('Text extracted from the file, read-only.', { exact: false }).waitFor();
    await editor.locator('.kn-plain').getByText(/cardiology consultation costs 250 lei/).waitFor();
    assert.equal(await editor.getByRole('textbox', { name: /^Text of / }).count(), 0);
    await editor.getByRole('button', { name: 'Create an editable copy' }).click();
    await page.getByText(/was created as an editable document\. The original was kept\./).waitFor();
    const copy = page.getByTestId('kn-editor').getByRole('textbox', { name: /^Text of / });
    await copy.waitFor();
    assert.match(await copy.inputValue(), /cardiology consultation costs 250 lei/);
    await page.getByTestId('kn-editor').getByRole('button', { name: 'Back to the folder' }).click();
    await row('prices.txt').waitFor();
    // The copy is deleted for good at once, so the later checks see the documents they expect.
    const tree = await target.command('knowledge_tree', {});
    const made = tree.documents.find((d) => d.kind === 'md' && d.name !== 'NOTES.MD');
    assert.ok(made, JSON.stringify(tree.documents.map((d) => d.name)));
    await target.command('knowledge_trash', { nodes: [{ kind: 'doc', id: made.id }], mode: 'all' });
    await target.command('trash_purge', { nodes: [{ kind: 'doc', id: made.id }] });
    await page.locator(`.kn-pane li.kn-row[data-node="${made.name}"]`).waitFor({ state: 'detached' });
  });

  it('edits a new Markdown document and restores an earlier version', async () => {
    await page.getByRole('button', { name: 'New document', exact: true }).first().click();
    const editor = page.getByTestId('kn-editor');
    await editor.waitFor();
    const text = editor.getByRole('textbox', { name: 'Text of New document' });
    await text.waitFor();
    assert.equal(await text.inputValue(), '# New document\n\n');
    await assertNamedControls(page, 'the document editor');

    // A manual save keeps the text before it as a version; an automatic save 1.2 s after typing
    // keeps none while the newest version is fresh.
    await text.fill('# Prices\n\nFirst version of the prices.');
    await text.press('Control+s');
    await editor.getByText('Saved', { exact: true }).waitFor();
    await text.fill('# Prices\n\nSecond version of the prices.');
    await editor.getByText('Unsaved changes').waitFor();
    await editor.getByText('Saved', { exact: true }).waitFor();
    await text.fill('# Prices\n\nThird version of the prices.');
    await text.press('Control+s');
    await editor.getByText('Saved', { exact: true }).waitFor();
    const docId = new URLSearchParams(page.url().split('#')[1].split('?')[1]).get('d');
    assert.ok(docId);
    assert.equal((await target.command('doc_content', { id: docId })).text, '# Prices\n\nThird version of the prices.');

    await editor.getByRole('button', { name: 'Document actions' }).click();
    await page.getByRole('menuitem', { name: 'Version history' }).click();
    const versions = dialog();
    const entries = versions.getByRole('list', { name: 'Versions' }).getByRole('button');
    await entries.nth(1).waitFor();
    assert.equal(await entries.count(), 2);
    // Newest first: the text the last manual save replaced, then the document as it was created.
    await entries.first().getByText('# Prices Second version of the prices.').waitFor();
    await entries.nth(1).getByText('# New document').waitFor();
    await entries.first().click();
    await versions.getByTestId('kn-version-view').getByText('Second version of the prices.').waitFor();
    await assertNamedControls(page, 'the version history');
    await versions.getByRole('button', { name: 'Restore this version' }).click();
    await dialog().getByText('Restore this version?').waitFor();
    await dialog().getByRole('button', { name: 'Restore', exact: true }).click();
    await page.getByText('The version was restored.').waitFor();
    const restored = page.getByTestId('kn-editor').getByRole('textbox', { name: /^Text of / });
    await page.waitForFunction(() => document.querySelector('.kn-textarea')?.value === '# Prices\n\nSecond version of the prices.');
    assert.equal(await restored.inputValue(), '# Prices\n\nSecond version of the prices.');
    assert.equal((await target.command('doc_content', { id: docId })).text, '# Prices\n\nSecond version of the prices.');
    // The text it replaced stays in the history.
    const history = await target.command('doc_versions', { id: docId });
    assert.ok(history.some((v) => v.preview.includes('Third version')), JSON.stringify(history));

    // Lists continue on Enter; Ctrl+B wraps the selection in bold marks.
    await restored.press('Control+End');
    await restored.pressSequentially('\n- milk');
    await restored.press('Enter');
    await restored.pressSequentially('eggs');
    await restored.press('Control+Shift+ArrowLeft');
    await restored.press('Control+b');
    assert.equal(await restored.inputValue(), '# Prices\n\nSecond version of the prices.\n- milk\n- **eggs**');
    await page.getByTestId('kn-editor').getByRole('toolbar', { name: 'Formatting' }).waitFor();

    await page.getByTestId('kn-editor').getByRole('button', { name: 'Back to the folder' }).click();
    await row('New document').waitFor();
  });

  it('moves a document to the Trash and restores it', async () => {
    await row('NOTES.MD').getByRole('button', { name: 'Actions for NOTES.MD' }).click();
    await page.getByRole('menuitem', { name: 'Move to Trash' }).click();
    await dialog().getByText('Move “NOTES.MD” to Trash?').waitFor();
    await assertNamedControls(page, 'the move-to-Trash dialog');
    await dialog().getByRole('button', { name: 'Move to Trash' }).click();
    await page.getByText('“NOTES.MD” moved to Trash. It can be restored for 30 days.').waitFor();
    await row('NOTES.MD').waitFor({ state: 'detached' });

    await page.getByRole('button', { name: /^Trash/ }).click();
    const trash = page.getByTestId('kn-trash');
    await trash.locator('[data-node="NOTES.MD"]').getByText(/from the top level · deleted/).waitFor();
    await assertNamedControls(page, 'the Trash');
    await trash.getByRole('button', { name: 'Restore NOTES.MD' }).click();
    await page.getByText('“NOTES.MD” was restored.').waitFor();
    await trash.getByText('The Trash is empty').waitFor();
    await page.getByRole('treeitem', { name: 'All documents' }).getByRole('button').first().click();
    await row('NOTES.MD').waitFor();
  });

  it("gives an agent two folders in its knowledge card, and the page's access dialog agrees", async () => {
    // Two folders through the page, each given a document.
    for (const name of ['Prices', 'Parking']) {
      await addMenu('New folder');
      await dialog().getByLabel('Folder name').fill(name);
      await dialog().getByRole('button', { name: 'Create' }).click();
      await page.getByText(`Folder “${name}” was created.`).waitFor();
    }
    const tree = await target.command('knowledge_tree', {});
    const folder = (n) => tree.folders.find((f) => f.name === n).id;
    const doc = (n) => tree.documents.find((d) => d.name === n).id;
    await target.command('knowledge_move', { nodes: [{ kind: 'doc', id: doc('prices.txt') }], folder_id: folder('Prices') });
    await target.command('knowledge_move', { nodes: [{ kind: 'doc', id: doc('NOTES.MD') }], folder_id: folder('Parking') });

    const blank = await target.command('agent_blank', { name: 'Ana' });
    const agent = await target.command('agent_create', { input: blank });
    await page.goto(`${target.url}#/agents/${agent.id}`);
    const card = page.getByTestId('agent-knowledge');
    await card.getByText("The agent doesn't use any documents.", { exact: false }).waitFor();
    await card.getByRole('button', { name: 'Choose documents' }).click();
    const picker = dialog();
    await picker.getByText('Agent documents').waitFor();
    await picker.getByRole('checkbox', { name: 'Folder Prices' }).check();
    await picker.getByRole('checkbox', { name: 'Folder Parking' }).check();
    await picker.getByRole('button', { name: 'Save (2 documents)' }).waitFor();
    await assertNamedControls(page, "the agent's document picker");
    await picker.getByRole('button', { name: 'Save (2 documents)' }).click();
    await card.getByText('Searches 2 documents.').waitFor();
    await card.getByText('whole folder').first().waitFor();
    await assertNamedControls(page, "the agent's knowledge card");
    await page.getByRole('region', { name: 'Unsaved changes' }).getByRole('button', { name: 'Save' }).click();
    await page.getByText('● Unsaved changes').waitFor({ state: 'detached' });
    const stored = await target.command('agent_get', { id: agent.id });
    assert.deepEqual(
      stored.knowledge_access.map((r) => [r.kind, r.node_id, r.allow]).sort(),
      [['folder', folder('Parking'), true], ['folder', folder('Prices'), true]].sort(),
    );
    assert.deepEqual([...stored.knowledge_doc_ids].sort(), [doc('NOTES.MD'), doc('prices.txt')].sort());

    // From the other side: the folder's access dialog shows Ana ticked; unticking her there is stored at once.
    await page.goto(`${target.url}#/knowledge`);
    await row('Prices').getByRole('button', { name: 'Actions for Prices' }).click();
    await page.getByRole('menuitem', { name: 'Details & access' }).click();
    const details = dialog();
    await details.getByText('Details · Prices').waitFor();
    await details.getByTestId('kn-access-summary').getByText('1 agent searches this folder.').waitFor();
    await assertNamedControls(page, 'the details and access dialog');
    const box = details.getByRole('checkbox', { name: 'Ana has access' });
    assert.equal(await box.isChecked(), true);
    // The box follows the stored agent: it turns off once the change is stored.
    await box.click();
    await details.getByRole('checkbox', { name: 'Ana has access', checked: false }).waitFor();
    await details.getByTestId('kn-access-summary').getByText('No agent searches this folder.').waitFor();
    const after = await target.command('agent_get', { id: agent.id });
    assert.deepEqual(after.knowledge_access.map((r) => r.node_id), [folder('Parking')]);
    assert.deepEqual(after.knowledge_doc_ids, [doc('NOTES.MD')]);
    await details.getByRole('button', { name: 'Close' }).last().click();

    // Back in the card, the summary follows the stored agent.
    await page.goto(`${target.url}#/agents/${agent.id}`);
    await page.getByTestId('agent-knowledge').getByText('Searches 1 document.').waitFor();
  });
  it('adds files dropped on the window to the folder under the pointer', async () => {
    writeFileSync(join(files, 'tariffs.csv'), 'service,price\nECG,120\n');
    await page.goto(`${target.url}#/knowledge`);
    const item = page.getByRole('treeitem', { name: 'Parking' }).locator('.kn-tree-item');
    const box = await item.boundingBox();
    const ratio = await page.evaluate(() => window.devicePixelRatio);
    const at = { x: Math.round((box.x + box.width / 2) * ratio), y: Math.round((box.y + box.height / 2) * ratio) };
    // What the window reports while files are dragged over it, in physical pixels.
    await target.emit('shell:file_drop', { kind: 'enter', paths: [], ...at });
    await page.getByRole('status').getByText('Drop to add to “Parking”').waitFor();
    await target.emit('shell:file_drop', { kind: 'drop', paths: [join(files, 'tariffs.csv'), join(files, 'photo.jpeg')], ...at });
    await page.getByText('1 file skipped: only PDF, DOCX, TXT, CSV and Markdown are accepted.').waitFor();
    await page.getByText('1 document added to “Parking”. Indexing runs locally.').waitFor();
    const tree = await target.command('knowledge_tree', {});
    const parking = tree.folders.find((f) => f.name === 'Parking').id;
    assert.equal(tree.documents.find((d) => d.name === 'tariffs.csv')?.folder_id, parking);
  });
  it('moves rows by dragging them onto folders, never a folder into itself', async () => {
    await page.goto(`${target.url}#/knowledge`);
    await row('New document').dragTo(page.getByRole('treeitem', { name: 'Prices' }).locator('.kn-tree-item'));
    await page.getByText('1 item moved to “Prices”.').waitFor();
    await row('New document').waitFor({ state: 'detached' });
    await row('Parking').dragTo(page.getByRole('treeitem', { name: 'Parking' }).locator('.kn-tree-item'));
    await page.getByText("A folder can't be moved into itself.").waitFor();
    const tree = await target.command('knowledge_tree', {});
    const prices = tree.folders.find((f) => f.name === 'Prices').id;
    assert.equal(tree.documents.find((d) => d.name === 'New document').folder_id, prices);
    assert.equal(tree.folders.find((f) => f.name === 'Parking').parent_id ?? null, null);
  });
  it('edits the details of a document: a blank name keeps the stored one, tags lose "#" and empty parts', async () => {
    await page.goto(`${target.url}#/knowledge`);
    await page.getByRole('treeitem', { name: 'Parking' }).getByRole('button', { name: /Parking/ }).click();
    await row('tariffs.csv').getByRole('button', { name: 'Actions for tariffs.csv' }).click();
    await page.getByRole('menuitem', { name: 'Details & access' }).click();
    const details = dialog();
    await details.getByText('Details · tariffs.csv').waitFor();
    await details.getByText('In Parking').waitFor();
    await details.getByLabel('Name').fill('   ');
    await details.getByLabel('Tags').fill('#ecg, ,cardio,,');
    await details.getByLabel('When the agent should use this document').fill('Prices of the heart tests');
    // Pinning is for Markdown documents only.
    assert.equal(await details.getByRole('switch', { name: 'Always in context' }).isDisabled(), true);
    await details.getByRole('button', { name: 'Save' }).click();
    await details.waitFor({ state: 'detached' });
    const tree = await target.command('knowledge_tree', {});
    const doc = tree.documents.find((d) => d.source.endsWith('tariffs.csv'));
    assert.deepEqual([doc.name, doc.tags, doc.description], ['tariffs.csv', ['ecg', 'cardio'], 'Prices of the heart tests']);
    // The search box finds it by its tag.
    await page.getByRole('searchbox', { name: 'Search documents…' }).fill('cardi');
    await row('tariffs.csv').waitFor();
    await page.getByRole('searchbox', { name: 'Search documents…' }).fill('');
  });

  it('draws "Add" as one button, and a page whose download failed says why on its row and in its view', async () => {
    await page.goto(`${target.url}#/knowledge`);
    const add = page.getByRole('button', { name: 'Add', exact: true });
    // One bordered box: no button look drawn again inside the button.
    assert.equal(await add.locator('.btn').count(), 0);

    const address = `${fakes.base}/gone.html`;
    await addMenu('Add a link');
    await dialog().getByLabel('Address').fill(address);
    await dialog().getByRole('button', { name: 'Add', exact: true }).click();
    await row(address).locator('[data-status="error"]').waitFor({ timeout: 60_000 });
    const reason = (await target.command('knowledge_tree', {})).documents.find((d) => d.source === address).error;
    assert.ok(reason, 'the failed page has a reason');
    // The reason is read on the row itself, not only in a hover title.
    await row(address).getByText(reason).waitFor();

    await row(address).locator('.kn-row-name').click();
    await page.getByText("The web page couldn't be indexed").waitFor();
    assert.equal(await page.getByTestId('doc-failed-reason').innerText(), reason);
    assert.equal(await page.getByText("hasn't been indexed yet").count(), 0);
    await page.getByRole('button', { name: 'Back' }).click();
    await row(address).waitFor();
  });
});
