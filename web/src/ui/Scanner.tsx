import jsQR from 'jsqr';
import { useEffect, useRef, useState } from 'preact/hooks';

interface Detector {
  detect(source: CanvasImageSource): Promise<{ rawValue: string }[]>;
}

/** Reads a QR code from the camera: the browser's detector where it has one, jsQR otherwise. */
export function Scanner({ onText, onClose }: { onText: (text: string) => void; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [error, setError] = useState(false);
  useEffect(() => {
    let stream: MediaStream | null = null;
    let stopped = false;
    const canvas = document.createElement('canvas');
    const Native = (globalThis as { BarcodeDetector?: new (o: object) => Detector }).BarcodeDetector;
    const detector = Native ? new Native({ formats: ['qr_code'] }) : null;
    const tick = async () => {
      if (stopped) return;
      const v = video.current;
      if (v && v.readyState >= 2) {
        let found: string | null = null;
        if (detector) {
          found = (await detector.detect(v).catch(() => []))[0]?.rawValue ?? null;
        } else {
          canvas.width = v.videoWidth;
          canvas.height = v.videoHeight;
          const g = canvas.getContext('2d', { willReadFrequently: true })!;
          g.drawImage(v, 0, 0);
          const image = g.getImageData(0, 0, canvas.width, canvas.height);
          found = jsQR(image.data, image.width, image.height)?.data ?? null;
        }
        if (found && !stopped) {
          onText(found);
          return;
        }
      }
      setTimeout(tick, 150);
    };
    navigator.mediaDevices
      ?.getUserMedia({ video: { facingMode: 'environment' } })
      .then((s) => {
        stream = s;
        if (stopped) return s.getTracks().forEach((t) => t.stop());
        video.current!.srcObject = s;
        void video.current!.play();
        void tick();
      })
      .catch(() => setError(true)) ?? setError(true);
    return () => {
      stopped = true;
      stream?.getTracks().forEach((t) => t.stop());
    };
  }, []);
  return (
    <div class="scanner">
      {error ? <p class="muted">The camera is not available. Paste the key instead.</p> : <video ref={video} muted playsInline />}
      <button class="button" onClick={onClose}>
        Cancel
      </button>
    </div>
  );
}
