import { useEffect, useMemo } from 'preact/hooks';
import type { HistoryItem } from '../core/clip';
import { metaLine, relativeTime } from '../core/history';
import { imageBlob } from '../app/images';
import { canShareFiles, download, downloadableFiles } from '../app/files';
import { formatSize } from '../core/files';
import { isPreviewDocument, previewDocument } from '../core/formatted';

interface TrustedTypePolicyFactory {
  createPolicy(name: string, rules: { createHTML(html: string): string }): { createHTML(html: string): unknown };
}

// The page runs under Trusted Types: a frame's document is handed over only through this
// policy, which takes nothing but a preview document, its loads-nothing policy first.
const factory = (globalThis as { trustedTypes?: TrustedTypePolicyFactory }).trustedTypes;
let policy: { createHTML(html: string): unknown } | undefined;
function frameDocument(html: string): string {
  policy ??= factory?.createPolicy('dovrel-preview', {
    createHTML(doc) {
      if (!isPreviewDocument(doc)) throw new TypeError('unexpected frame document');
      return doc;
    },
  });
  const doc = previewDocument(html);
  return (policy ? policy.createHTML(doc) : doc) as string;
}

interface Props {
  item: HistoryItem;
  now: number;
  onClose: () => void;
  onCopy: () => void;
  onDelete: () => void;
}

/** The whole clip: a sheet with the selectable text, or a dark full-screen image viewer. */
export function Preview(props: Props) {
  if (props.item.files) return <FilesPreview {...props} />;
  return props.item.kind === 'image' && props.item.bytes ? <ImagePreview {...props} /> : <TextPreview {...props} />;
}

function act(onClose: () => void, action: () => void) {
  return () => {
    onClose();
    action();
  };
}

interface ActionsProps {
  id: string;
  label: string;
  onAction: () => void;
  onDelete: () => void;
  /** On the image viewer's dark stage rather than a sheet. */
  onDark?: boolean;
}

/** The foot of every preview: its one action, wide, and Delete beside it. */
function Actions({ id, label, onAction, onDelete, onDark = false }: ActionsProps) {
  return (
    <div class="row">
      <button class={onDark ? 'button image-copy grow' : 'button primary grow'} id={id} onClick={onAction}>
        {label}
      </button>
      <button class={onDark ? 'square image-delete' : 'square danger'} aria-label="Delete" title="Delete" onClick={onDelete}>
        <span class="glyph small g-delete" aria-hidden="true" />
      </button>
    </div>
  );
}

function TextPreview({ item, now, onClose, onCopy, onDelete }: Props) {
  const parts = [item.device, relativeTime(item.tsMicros, now), `${item.text.length} chars`].filter(Boolean);
  return (
    <div class="scrim" onClick={onClose}>
      <section class="sheet preview-sheet" role="dialog" aria-modal="true" aria-label="Text" onClick={(e) => e.stopPropagation()}>
        <div class="handle" aria-hidden="true" />
        <header class="preview-head">
          <span class="section-label">TEXT</span>
          <span class="mono faint ellipsis">{`· ${parts.join(' · ')}`}</span>
        </header>
        {item.html ? (
          // Shown as it was formatted, in a frame of its own: sandboxed with no permission
          // at all (no script, no same origin, no forms, no popups, no navigation of this
          // page), and its document starts with a policy that loads nothing from anywhere.
          <iframe class="preview-html" id="preview-html" title="Formatted text" sandbox="" referrerpolicy="no-referrer" srcdoc={frameDocument(item.html)} />
        ) : (
          <div class="preview-text" id="preview-text">
            {item.text}
          </div>
        )}
        <Actions id="preview-copy" label="Copy" onAction={act(onClose, onCopy)} onDelete={act(onClose, onDelete)} />
      </section>
    </div>
  );
}

function ImagePreview({ item, now, onClose, onCopy, onDelete }: Props) {
  const url = useMemo(() => URL.createObjectURL(imageBlob(item.bytes!, item.mime)), [item]);
  useEffect(() => () => URL.revokeObjectURL(url), [url]);
  useEffect(() => {
    const close = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', close);
    return () => window.removeEventListener('keydown', close);
  }, [onClose]);
  const meta = [metaLine(item, now), item.device].filter(Boolean).join(' · ');
  return (
    <div class="image-preview" role="dialog" aria-modal="true" aria-label="Image">
      <header class="row">
        <button class="icon on-accent" aria-label="Close" onClick={onClose}>
          <span class="glyph g-close" aria-hidden="true" />
        </button>
        <span class="grow">
          <span class="title">Image</span>
          <span class="mono ellipsis">{meta}</span>
        </span>
      </header>
      <div class="image-stage">
        <img src={url} alt="Image" />
      </div>
      <Actions id="preview-copy" label="Copy image" onAction={act(onClose, onCopy)} onDelete={act(onClose, onDelete)} onDark />
    </div>
  );
}

/** Every file of the clip under the name it is saved as, each to download or share on its own. */
function FilesPreview({ item, now, onClose, onDelete }: Props) {
  const files = useMemo(() => downloadableFiles(item.files!), [item]);
  const total = item.files!.reduce((sum, f) => sum + f.size, 0);
  const parts = [item.device, relativeTime(item.tsMicros, now), formatSize(total)].filter(Boolean);
  return (
    <div class="scrim" onClick={onClose}>
      <section class="sheet preview-sheet" role="dialog" aria-modal="true" aria-label="Files" onClick={(e) => e.stopPropagation()}>
        <div class="handle" aria-hidden="true" />
        <header class="preview-head">
          <span class="section-label">{files.length === 1 ? 'FILE' : `${files.length} FILES`}</span>
          <span class="mono faint ellipsis">{`· ${parts.join(' · ')}`}</span>
        </header>
        <ul class="file-list" id="preview-files">
          {files.map((file, i) => (
            <li class="row between" key={i}>
              <span class="file-name grow">{file.name}</span>
              <span class="muted small">{formatSize(file.size)}</span>
              <button class="link download-one" onClick={() => download([file])}>
                Download
              </button>
              {canShareFiles([file]) && (
                <button class="link share-one" onClick={() => void navigator.share({ files: [file] }).catch(() => {})}>
                  Share
                </button>
              )}
            </li>
          ))}
        </ul>
        <Actions id="preview-download" label={files.length === 1 ? 'Download' : 'Download all'} onAction={() => download(files)} onDelete={act(onClose, onDelete)} />
      </section>
    </div>
  );
}
