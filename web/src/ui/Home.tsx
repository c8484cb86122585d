import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { deviceLabel, isFiles, type HistoryItem } from '../core/clip';
import { fileNamesLine, filesContentLength, MAX_FILES_BYTES, safeFileNames } from '../core/files';
import { plainTextOfHtml } from '../core/formatted';
import { groupByDevice, looksLikeCode, metaLine } from '../core/history';
import { HistorySearch, highlightRuns } from '../core/search';
import { connectedStatus } from '../core/syncMode';
import type { ClipController, ControllerState } from '../app/controller';
import { readCopiedText, writeCopiedText } from '../app/formattedClipboard';
import { asPng, imageBlob } from '../app/images';
import { canShareFiles, download, downloadableFiles } from '../app/files';
import { ConfirmDialog, type ConfirmRequest } from './Dialogs';
import { Preview } from './Preview';

interface Props {
  controller: ClipController;
  state: ControllerState;
  onSettings: () => void;
  toast: (text: string) => void;
}

export async function copyItem(controller: ClipController, item: HistoryItem): Promise<boolean> {
  try {
    if (item.kind === 'image' && item.bytes) {
      const png = await asPng(imageBlob(item.bytes, item.mime));
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
    } else {
      await writeCopiedText(navigator.clipboard, item.text, item.html);
    }
  } catch {
    return false;
  }
  await controller.noteCopied(item);
  return true;
}

/** Files are never copied as text: tapping where a text would copy saves them instead. */
export function downloadItem(item: HistoryItem): void {
  if (item.files) download(downloadableFiles(item.files));
}

/** Whether the browser handed over files (not text, not links) in a drag. */
const carriesFiles = (e: DragEvent): boolean => [...(e.dataTransfer?.types ?? [])].includes('Files');

export function HomePage({ controller, state, onSettings, toast }: Props) {
  const [now, setNow] = useState(Date.now());
  const [draft, setDraft] = useState('');
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [collapsed, setCollapsed] = useState<Set<string>>(new Set());
  const [confirm, setConfirm] = useState<ConfirmRequest | null>(null);
  const [preview, setPreview] = useState<HistoryItem | null>(null);
  // The formatting of what was pasted into the send box; it goes along while the box
  // still holds just the pasted text.
  const [pasted, setPasted] = useState<{ text: string; html: string } | null>(null);

  // Relative times move on without new data.
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 30_000);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => setNow(Date.now()), [state.items]);
  useEffect(() => {
    if (state.items.length === 0) setSelecting(false);
    const present = new Set(state.items.map((i) => i.hash));
    setSelected((s) => new Set([...s].filter((h) => present.has(h))));
  }, [state.items]);

  const [query, setQuery] = useState('');
  const search = useMemo(() => new HistorySearch(query), [query]);
  // Headers count what the search leaves of each device; a device with nothing left goes.
  const groups = useMemo(() => groupByDevice(search.isEmpty ? state.items : state.items.filter((item) => search.matches(item))), [state.items, search]);
  // The search narrows the pinned group too: what is shown is what was found.
  const pinnedShown = useMemo(() => (search.isEmpty ? state.pinned : state.pinned.filter((item) => search.matches(item))), [state.pinned, search]);

  const copy = async (item: HistoryItem) => toast((await copyItem(controller, item)) ? 'Copied to clipboard' : 'Could not copy');

  // A shared text that could not go out comes back into the send box, after what is there.
  useEffect(() => {
    if (state.returnedText === null) return;
    const returned = state.returnedText;
    setDraft((d) => (d === '' ? returned : `${d}\n${returned}`));
    controller.takeReturnedText();
  }, [state.returnedText]);

  // A refused text stays in the box, with the reason under it.
  const send = () => {
    if (controller.sendText(draft, pasted !== null && pasted.text === draft ? pasted.html : '')) {
      setDraft('');
      setPasted(null);
    }
  };

  const sendClipboard = async () => {
    let blob: Blob | null = null;
    let copied: { text: string; html: string } | null = null;
    try {
      for (const entry of await navigator.clipboard.read()) {
        const imageType = entry.types.find((t) => t.startsWith('image/'));
        if (imageType) blob = await entry.getType(imageType);
        else copied = await readCopiedText(entry.types, async (type) => (await entry.getType(type)).text());
        if (blob || copied !== null) break;
      }
    } catch {
      return toast('The browser did not let Dovrel read the clipboard');
    }
    if (blob) controller.sendImage(blob);
    else if (copied === null || copied.text === '') toast('The clipboard is empty');
    else if (copied.text.trim() === '') toast('The clipboard holds only white space: nothing to send');
    else controller.sendText(copied.text, copied.html);
  };

  // Several files at once are one clip, wherever they come from.
  const pickFiles = (input: HTMLInputElement) => {
    controller.sendFiles([...(input.files ?? [])]);
    input.value = '';
  };

  const [dragging, setDragging] = useState(false);
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    setDragging(false);
    const items = [...(e.dataTransfer?.items ?? [])];
    // A folder arrives as an entry that cannot be read as a file: say so rather than fail later.
    if (items.some((item) => item.webkitGetAsEntry?.()?.isDirectory)) return toast('Folders cannot be sent from the browser: pick the files in them');
    controller.sendFiles([...(e.dataTransfer?.files ?? [])]);
  };

  const pickImage = (input: HTMLInputElement) => {
    for (const file of input.files ?? []) if (file.type.startsWith('image/')) controller.sendImage(file);
    input.value = '';
  };

  const toggle = (hash: string) =>
    setSelected((s) => {
      const next = new Set(s);
      if (!next.delete(hash)) next.add(hash);
      return next;
    });

  const deleteOne = (item: HistoryItem) => {
    controller.deleteItems([item]);
    toast('Clip deleted');
  };

  // One clip goes at once, wherever the delete starts (card, preview, a selection of
  // one); several clips, like clearing, are asked about first. The same on every client.
  const deleteSelected = () => {
    const victims = state.items.filter((i) => selected.has(i.hash));
    const done = () => {
      setSelecting(false);
      setSelected(new Set());
    };
    if (victims.length === 0) return;
    if (victims.length === 1) {
      deleteOne(victims[0]!);
      return done();
    }
    setConfirm({
      title: `Delete ${victims.length} clips?`,
      message: "They'll be removed from all your devices. This can't be undone.",
      button: 'Delete',
      onConfirm: () => {
        controller.deleteItems(victims);
        done();
        toast(`${victims.length} clips deleted`);
      },
    });
  };

  // Pins are kept unless the person says to clear them too.
  const clearAll = () =>
    setConfirm(
      state.pinned.length === 0
        ? {
            title: 'Clear all clips?',
            message: 'This removes every clip from all your devices. Anything not saved elsewhere is gone for good.',
            button: 'Clear all',
            onConfirm: () => controller.clearAll(),
          }
        : {
            title: 'Clear all clips?',
            message: 'This removes every clip from all your devices. Pinned clips stay unless you clear them too.',
            button: 'Clear history',
            onConfirm: () => controller.clearAll(),
            altButton: 'Clear history and pins',
            onAlt: () => (controller.clearAll(), controller.clearPins()),
          },
    );

  const togglePin = (item: HistoryItem) => {
    if (controller.isPinned(item.hash)) {
      controller.unpin(item);
      toast('Clip unpinned');
    } else {
      controller.pin(item);
    }
  };

  return (
    <main
      class={`page home ${dragging ? 'dropping' : ''}`}
      onDragOver={(e) => {
        if (!carriesFiles(e)) return;
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (e.relatedTarget === null) setDragging(false);
      }}
      onDrop={drop}
    >
      {selecting ? (
        <header class="selection-bar">
          <button class="icon on-accent" aria-label="Cancel" onClick={() => (setSelecting(false), setSelected(new Set()))}>
            <span class="glyph g-close" aria-hidden="true" />
          </button>
          <span class="grow">{`${selected.size} selected`}</span>
          <button class="icon on-accent" title="Select all" aria-label="Select all" onClick={() => setSelected(new Set(state.items.map((i) => i.hash)))}>
            <span class="glyph g-done-all" aria-hidden="true" />
          </button>
          <button class="icon on-accent" id="delete-selected" title="Delete selected" aria-label="Delete selected" disabled={selected.size === 0} onClick={deleteSelected}>
            <span class="glyph small g-delete" aria-hidden="true" />
          </button>
        </header>
      ) : (
        <header class="top-bar">
          <img src={`${import.meta.env.BASE_URL}icon-192.png`} alt="" width={28} height={28} />
          <h1 class="grow">Dovrel</h1>
          <span class={`status ${!state.connected ? 'down' : state.mode === 'send-receive' ? 'ok' : 'held'}`} id="status" role="status">
            {state.connected ? connectedStatus(state.mode) : 'Reconnecting…'}
          </span>
          <button class="icon" id="settings" aria-label="Settings" title="Settings" onClick={onSettings}>
            <span class="glyph g-settings" aria-hidden="true" />
          </button>
        </header>
      )}

      {state.arrived && (
        <button class="arrived" id="copy-arrived" onClick={() => (isFiles(state.arrived!) ? downloadItem(state.arrived!) : void copy(state.arrived!))}>
          {/* The name as its device's owner typed it: never re-cased. */}
          <span class="section-label">
            NEW FROM <span class="device-name">{deviceLabel(state.arrived)}</span>
          </span>
          <span>{state.arrived.files ? 'Files · tap to download' : state.arrived.kind === 'image' ? 'Image · tap to copy' : 'Tap to copy'}</span>
        </button>
      )}

      <section class="composer panel">
        <textarea
          id="compose"
          rows={2}
          placeholder="Type or paste to send to your devices"
          value={draft}
          onInput={(e) => {
            setDraft(e.currentTarget.value);
            controller.dismissRefusal();
          }}
          onPaste={(e) => {
            const file = [...(e.clipboardData?.files ?? [])].find((f) => f.type.startsWith('image/'));
            if (file) {
              e.preventDefault();
              controller.sendImage(file);
              return;
            }
            // Pasted into an empty box, a formatted text keeps its formatting for sending.
            const data = e.clipboardData;
            const html = data?.getData('text/html') ?? '';
            if (data && html !== '' && draft === '') {
              // A text area keeps its line breaks as \n alone.
              const text = (data.getData('text/plain') || plainTextOfHtml(html)).replace(/\r\n?/g, '\n');
              if (!data.getData('text/plain')) {
                e.preventDefault();
                setDraft(text);
              }
              setPasted({ text, html });
            }
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) send();
          }}
        />
        <div class="row">
          <button class="button primary" id="send" disabled={draft.trim() === ''} onClick={send}>
            Send
          </button>
          <button class="button" id="send-clipboard" onClick={() => void sendClipboard()}>
            Send clipboard
          </button>
          <label class="button">
            Image…
            <input id="pick-image" type="file" accept="image/*" multiple hidden onChange={(e) => pickImage(e.currentTarget)} />
          </label>
          <label class="button">
            Files…
            <input id="pick-files" type="file" multiple hidden onChange={(e) => pickFiles(e.currentTarget)} />
          </label>
        </div>
        {state.refusal && (
          <p class="error" id="send-refusal" role="alert">
            {state.refusal}
          </p>
        )}
        {state.queued > 0 && <p class="muted small" id="queued">{`${state.queued} waiting to be sent`}</p>}
      </section>

      {pinnedShown.length > 0 && (
        <section class="pinned-group" id="pinned">
          <div class="row between history-head">
            <span class="section-label">Pinned</span>
          </div>
          {pinnedShown.map((item) => (
            <Card
              key={`pinned ${item.hash}`}
              item={item}
              search={search}
              now={now}
              selecting={false}
              selected={false}
              pinned
              onTap={() => setPreview(item)}
              onCopy={() => void copy(item)}
              onLongPress={() => {}}
              onPin={() => togglePin(item)}
              onSend={() => {}}
            />
          ))}
        </section>
      )}

      {state.items.length === 0 ? (
        <p class="empty" id="empty">
          {state.ready ? 'Nothing synced yet. Copy something on another device, or send something from the box above.' : 'Loading…'}
        </p>
      ) : (
        <>
          <div class="row between history-head">
            <span class="section-label">HISTORY</span>
            {!selecting && (
              <span class="row">
                <button class="link" id="select" onClick={() => setSelecting(true)}>
                  Select
                </button>
                <button class="link danger-text" id="clear-all" onClick={clearAll}>
                  Clear all
                </button>
              </span>
            )}
          </div>
          <input
            id="search"
            type="search"
            class="search"
            placeholder="Search clips"
            aria-label="Search clips"
            value={query}
            onInput={(e) => setQuery(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') setQuery('');
            }}
          />
          {groups.length === 0 && (
            <p class="empty" id="no-matches">
              No clips match
            </p>
          )}
          {groups.map((group) => {
            const closed = collapsed.has(group.key);
            return (
              <section class="group" key={group.key}>
                <button
                  class="group-head"
                  aria-expanded={!closed}
                  title={closed ? 'Expand' : 'Collapse'}
                  onClick={() =>
                    setCollapsed((c) => {
                      const next = new Set(c);
                      if (!next.delete(group.key)) next.add(group.key);
                      return next;
                    })
                  }
                >
                  <span class="grow">{group.device}</span>
                  <span class="muted small">{`${group.items.length}`}</span>
                  <span class={`chevron glyph small g-chevron ${closed ? '' : 'open'}`} aria-hidden="true" />
                </button>
                {!closed &&
                  group.items.map((item) => (
                    <Card
                      key={item.hash + item.tsMicros}
                      item={item}
                      search={search}
                      now={now}
                      selecting={selecting}
                      selected={selected.has(item.hash)}
                      pinned={state.pinned.some((p) => p.hash === item.hash)}
                      onPin={() => togglePin(item)}
                      onTap={() => (selecting ? toggle(item.hash) : setPreview(item))}
                      onCopy={() => void copy(item)}
                      onLongPress={() => (setSelecting(true), toggle(item.hash))}
                      onDelete={() => deleteOne(item)}
                      onSend={() => void controller.sendHeld(item.hash)}
                    />
                  ))}
              </section>
            );
          })}
        </>
      )}
      {preview && (
        <Preview item={preview} now={now} onClose={() => setPreview(null)} onCopy={() => void copy(preview)} onDelete={() => deleteOne(preview)} />
      )}
      {confirm && <ConfirmDialog request={confirm} onClose={() => setConfirm(null)} />}
    </main>
  );
}

interface CardProps {
  item: HistoryItem;
  search: HistorySearch;
  now: number;
  selecting: boolean;
  selected: boolean;
  pinned: boolean;
  onPin: () => void;
  onTap: () => void;
  onCopy: () => void;
  onLongPress: () => void;
  /** Absent on a pinned group's card: it goes by unpinning. */
  onDelete?: () => void;
  /** Sends an image held back here. */
  onSend: () => void;
}

function Card({ item, search, now, selecting, selected, pinned, onPin, onTap, onCopy, onLongPress, onDelete, onSend }: CardProps) {
  const url = useMemo(() => (item.kind === 'image' && item.bytes ? URL.createObjectURL(imageBlob(item.bytes, item.mime)) : null), [item]);
  useEffect(() => () => void (url && URL.revokeObjectURL(url)), [url]);
  const press = useRef<{ timer?: ReturnType<typeof setTimeout>; fired: boolean }>({ fired: false });
  const startPress = () => {
    press.current.fired = false;
    press.current.timer = setTimeout(() => {
      press.current.fired = true;
      onLongPress();
    }, 550);
  };
  const endPress = () => clearTimeout(press.current.timer);
  return (
    <article
      class={`card ${selected ? 'selected' : ''}`}
      data-hash={item.hash}
      data-kind={item.kind}
      onPointerDown={startPress}
      onPointerUp={endPress}
      onPointerLeave={endPress}
      onContextMenu={(e) => press.current.fired && e.preventDefault()}
    >
      <button
        class="card-body"
        aria-label={selecting ? 'Select' : 'Open'}
        onClick={() => {
          // The click that ends a long press only selected the card.
          if (press.current.fired) press.current.fired = false;
          else onTap();
        }}
      >
        {selecting && <span class={`check ${selected ? 'on' : ''}`} aria-hidden="true" />}
        {item.files ? (
          <FileNames item={item} />
        ) : item.kind === 'image' ? (
          url ? <img class="thumb" src={url} alt="Image" /> : <span class="muted">Image</span>
        ) : (
          <span class={`clip-text ${looksLikeCode(item.text) ? 'mono' : ''}`}>
            {/* Runs of plain text nodes: the clip's text is never parsed as markup. */}
            {highlightRuns(item.text, search.highlights(item.text)).map((run, i) => (run.match ? <mark key={i}>{run.text}</mark> : run.text))}
          </span>
        )}
      </button>
      {item.notSent !== undefined && (
        <div class="row between held">
          <span class="danger-text small not-sent">{item.notSent}</span>
          {!selecting && !(item.files && filesContentLength(item.files) > MAX_FILES_BYTES) && (
            <button class="button primary send-held" onClick={onSend}>
              Send
            </button>
          )}
        </div>
      )}
      <footer class="row between">
        <span class="meta">{metaLine(item, now)}</span>
        {!selecting && (
          <span class="row">
            {item.files ? (
              <FileActions item={item} />
            ) : (
              <button class="link copy" onClick={onCopy}>
                {item.kind === 'image' ? 'Copy image' : 'Copy'}
              </button>
            )}
            <button class="link pin" aria-pressed={pinned} onClick={onPin}>
              {pinned ? 'Unpin' : 'Pin'}
            </button>
            {onDelete && (
              <button class="link danger-text delete" onClick={onDelete}>
                Delete
              </button>
            )}
          </span>
        )}
      </footer>
    </article>
  );
}

/** The first few names (as they will be saved), then how many more. */
function FileNames({ item }: { item: HistoryItem }) {
  const names = useMemo(() => safeFileNames(item.files!.map((f) => f.name)), [item]);
  return (
    <span class="file-names">
      {/* A text node: names from another device are never markup. */}
      <span class="clip-text">{fileNamesLine(names)}</span>
    </span>
  );
}

/** Download (every file; each one from the preview), and Share where the browser takes files. */
function FileActions({ item }: { item: HistoryItem }) {
  const files = useMemo(() => downloadableFiles(item.files!), [item]);
  return (
    <>
      <button class="link download" onClick={() => download(files)}>
        {files.length === 1 ? 'Download' : 'Download all'}
      </button>
      {canShareFiles(files) && (
        <button class="link share" onClick={() => void navigator.share({ files }).catch(() => {})}>
          Share
        </button>
      )}
    </>
  );
}
