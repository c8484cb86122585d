import qrcode from 'qrcode-generator';
import { useEffect, useRef } from 'preact/hooks';

/** The key's QR code, drawn on a canvas (no markup built from text). */
export function QrCode({ payload, label }: { payload: string; label: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const qr = qrcode(0, 'M');
    qr.addData(payload);
    qr.make();
    const count = qr.getModuleCount();
    const quiet = 4;
    const scale = 6;
    const size = (count + quiet * 2) * scale;
    const c = canvas.current!;
    c.width = c.height = size;
    const g = c.getContext('2d')!;
    g.fillStyle = '#ffffff';
    g.fillRect(0, 0, size, size);
    g.fillStyle = '#000000';
    for (let r = 0; r < count; ++r)
      for (let col = 0; col < count; ++col)
        if (qr.isDark(r, col)) g.fillRect((col + quiet) * scale, (r + quiet) * scale, scale, scale);
  }, [payload]);
  return <canvas ref={canvas} class="qr" role="img" aria-label={label} />;
}
