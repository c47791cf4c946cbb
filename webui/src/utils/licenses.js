// Rows of the licences table from the generated table (key "name@version").
export function mapToRows(table) {
  return Object.entries(table ?? {}).map(([key, info]) => {
    const at = key.lastIndexOf('@');
    const name = at > 0 ? key.slice(0, at) : key;
    const version = at > 0 ? key.slice(at + 1) : '';
    const l = info?.licenses;
    const licenses = Array.isArray(l) ? l.join(', ') : l ? String(l) : '';
    return {
      name,
      version,
      licenses,
      publisher: info?.publisher ?? '',
      repository: info?.repository || info?.url || '',
    };
  });
}
