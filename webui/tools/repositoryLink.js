// Repository addresses of the licence table as links a browser opens: npm gives many of them as
// "git+https://..." or "git://...", which the native side refuses to open (it opens only http,
// https and mailto links).
export function browsableRepository(url) {
  if (typeof url !== "string") return url;
  if (url.startsWith("git+https://")) return "https://" + url.slice("git+https://".length);
  if (url.startsWith("git://")) return "https://" + url.slice("git://".length);
  return url;
}
