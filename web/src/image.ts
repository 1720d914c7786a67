// Floor plan images travel as Base64 text. The agent keeps the text as sent; the application
// sends the bare Base64 of the file and recognises the image type from its first bytes.

const SIGNATURES: [prefix: string, type: string][] = [
  ["iVBORw0KGgo", "image/png"],
  ["/9j/", "image/jpeg"],
  ["R0lGOD", "image/gif"],
  ["UklGR", "image/webp"],
  ["PHN2Zy", "image/svg+xml"],
  ["PD94bWwg", "image/svg+xml"],
  ["Qk", "image/bmp"],
];

export function imageType(base64: string): string | null {
  for (const [prefix, type] of SIGNATURES) if (base64.startsWith(prefix)) return type;
  return null;
}

// A URL for an <img> or SVG <image>: data URLs are used as they are, bare Base64 gets the type
// of its content. Null when the text is not a recognised image.
export function imageSrc(base64: string | null | undefined): string | null {
  if (!base64) return null;
  const m = /^data:(image\/[a-z0-9.+-]+);base64,/i.exec(base64);
  if (m) return base64;
  const type = imageType(base64);
  return type ? `data:${type};base64,${base64}` : null;
}

export function readFileBase64(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onerror = () => reject(new Error("The file cannot be read"));
    r.onload = () => {
      const url = String(r.result);
      resolve(url.slice(url.indexOf(",") + 1));
    };
    r.readAsDataURL(file);
  });
}

// The natural size of an image.
export function imageSize(src: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth || 800, height: img.naturalHeight || 600 });
    img.onerror = () => reject(new Error("The floor plan image cannot be shown"));
    img.src = src;
  });
}
