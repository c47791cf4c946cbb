import { useEffect, useState } from 'react';

// Subscribes to a relay state's changes from the native side; `read` maps the state to a value.
export function useRelayListener(relay, onChange) {
  useEffect(() => {
    if (!relay?.valueChangedEvent) return undefined;
    const handle = relay.valueChangedEvent.addListener(() => onChange(relay));
    return () => relay.valueChangedEvent.removeListener(handle);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [relay]);
}

export function useRelayValue(relay, read, fallback) {
  const [value, setValue] = useState(() => (relay ? read(relay) : fallback));
  useRelayListener(relay, (r) => setValue(read(r)));
  return value;
}
