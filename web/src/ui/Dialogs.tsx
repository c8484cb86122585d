import type { ComponentChildren } from 'preact';

export interface ConfirmRequest {
  title: string;
  message: string;
  button: string;
  onConfirm: () => void;
  /** A second way to confirm, beside `button`. */
  altButton?: string;
  onAlt?: () => void;
}

export function ConfirmDialog({ request, onClose }: { request: ConfirmRequest; onClose: () => void }) {
  return (
    <div class="scrim" onClick={onClose}>
      <div class="dialog" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title" onClick={(e) => e.stopPropagation()}>
        <h2 id="confirm-title">{request.title}</h2>
        <p>{request.message}</p>
        <div class="row end">
          <button class="button" onClick={onClose}>
            Cancel
          </button>
          <button
            class="button danger"
            id="confirm"
            onClick={() => {
              onClose();
              request.onConfirm();
            }}
          >
            {request.button}
          </button>
          {request.altButton && (
            <button
              class="button danger"
              id="confirm-alt"
              onClick={() => {
                onClose();
                request.onAlt?.();
              }}
            >
              {request.altButton}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

export function Sheet({ title, onClose, children }: { title: string; onClose: () => void; children: ComponentChildren }) {
  return (
    <div class="scrim" onClick={onClose}>
      <section class="sheet" role="dialog" aria-modal="true" aria-label={title} onClick={(e) => e.stopPropagation()}>
        <header class="row between">
          <h2>{title}</h2>
          <button class="icon" aria-label="Close" onClick={onClose}>
            <span class="glyph g-close" aria-hidden="true" />
          </button>
        </header>
        {children}
      </section>
    </div>
  );
}
