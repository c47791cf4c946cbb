// A scripted stand-in for the plug-in's side of the web bridge, installed in the page before
// JUCE's library loads (a plain script: Playwright's addInitScript, or a Vitest setup file).
// It records every native call and relay write, answers native functions (true unless a test
// sets a handler), answers the relays' initial-value requests with the parameter table's ranges
// and defaults, and lets the test emit events and change relay values from the native side.
(function installFakeNative(global) {
  const SLIDERS = {
    HOST_GAIN: { start: -120, end: 0, interval: 0, value: 0 },
    PLAYLIST_GAIN: { start: -120, end: 0, interval: 0, value: 0 },
    LPF_FREQ: { start: 20, end: 20000, interval: 0.01, value: 120 },
    TRANSPORT_SEEK_NORM: { start: 0, end: 1, interval: 0.0001, value: 0 },
    LOOP_START_NORM: { start: 0, end: 1, interval: 0.0001, value: 0 },
    LOOP_END_NORM: { start: 0, end: 1, interval: 0.0001, value: 1 },
    PLAYLIST_CURRENT_INDEX_NORM: { start: 0, end: 1, interval: 0.0001, value: 0 },
  };
  const TOGGLES = {
    LPF_ENABLED: false,
    HOST_SYNC_CAPABLE: true,
    HOST_SYNC_ENABLED: false,
    TRANSPORT_PLAYING: false,
    TRANSPORT_LOOP_ENABLED: false,
  };
  const COMBOS = {
    SOURCE_SELECT: { choices: ['Host', 'Playlist'], index: 0 },
    METERING_MODE: { choices: ['Peak', 'RMS', 'Momentary'], index: 0 },
  };
  const FUNCTIONS = ['playlist_action', 'window_action', 'system_action', 'open_url', 'metering_reset'];

  function install(overrides = {}) {
    const state = {
      sliders: JSON.parse(JSON.stringify(SLIDERS)),
      toggles: { ...TOGGLES },
      combos: JSON.parse(JSON.stringify(COMBOS)),
    };
    for (const [k, v] of Object.entries(overrides.sliders ?? {})) state.sliders[k].value = v;
    for (const [k, v] of Object.entries(overrides.toggles ?? {})) state.toggles[k] = v;
    for (const [k, v] of Object.entries(overrides.combos ?? {})) state.combos[k].index = v;

    const fake = {
      calls: [],
      relayWrites: [],
      gestures: [],
      handlers: {},
      state,
      // Native side emits an event to the page.
      emit(eventId, payload) {
        global.__JUCE__.backend.emitByBackend(eventId, JSON.stringify(payload ?? null));
      },
      // Native side changes a parameter (host automation, restore, the processor itself).
      setSlider(name, scaled) {
        state.sliders[name].value = scaled;
        fake.emit(`__juce__slider${name}`, { eventType: 'valueChanged', value: scaled });
      },
      setToggle(name, value) {
        state.toggles[name] = value;
        fake.emit(`__juce__toggle${name}`, { eventType: 'valueChanged', value });
      },
      setCombo(name, index) {
        const c = state.combos[name];
        c.index = index;
        fake.emit(`__juce__comboBox${name}`, { eventType: 'valueChanged', value: index / (c.choices.length - 1) });
      },
      callsOf(name) {
        return fake.calls.filter((c) => c.name === name).map((c) => c.params);
      },
      writesOf(name) {
        return fake.relayWrites.filter((w) => w.name === name).map((w) => w.value);
      },
      reset() {
        fake.calls.length = 0;
        fake.relayWrites.length = 0;
        fake.gestures.length = 0;
      },
    };

    const answer = (resultId, result) =>
      setTimeout(() => fake.emit('__juce__complete', { promiseId: resultId, result }), 0);

    function onInvoke({ name, params, resultId }) {
      fake.calls.push({ name, params, time: global.performance.now() });
      const handler = fake.handlers[name];
      if (handler === 'never') return;
      Promise.resolve(handler ? handler(...params) : true).then((result) => answer(resultId, result));
    }

    function onRelay(kind, name, payload) {
      const id = `__juce__${kind}${name}`;
      if (payload.eventType === 'requestInitialUpdate') {
        setTimeout(() => {
          if (kind === 'slider') {
            const s = state.sliders[name];
            if (!s) return;
            fake.emit(id, {
              eventType: 'propertiesChanged',
              start: s.start,
              end: s.end,
              skew: 1,
              name,
              label: '',
              numSteps: s.interval > 0 ? Math.round((s.end - s.start) / s.interval) + 1 : 0x7fffffff,
              interval: s.interval,
              parameterIndex: 0,
            });
            fake.emit(id, { eventType: 'valueChanged', value: s.value });
          } else if (kind === 'toggle') {
            if (!(name in state.toggles)) return;
            fake.emit(id, { eventType: 'propertiesChanged', name, parameterIndex: 0 });
            fake.emit(id, { eventType: 'valueChanged', value: state.toggles[name] });
          } else {
            const c = state.combos[name];
            if (!c) return;
            fake.emit(id, { eventType: 'propertiesChanged', name, parameterIndex: 0, choices: c.choices });
            fake.emit(id, { eventType: 'valueChanged', value: c.index / (c.choices.length - 1) });
          }
        }, 0);
        return;
      }
      if (payload.eventType === 'valueChanged') {
        fake.relayWrites.push({ kind, name, value: payload.value, time: global.performance.now() });
        if (kind === 'slider' && state.sliders[name]) state.sliders[name].value = payload.value;
        if (kind === 'toggle') state.toggles[name] = payload.value;
        if (kind === 'comboBox' && state.combos[name])
          state.combos[name].index = Math.round(payload.value * (state.combos[name].choices.length - 1));
        return;
      }
      fake.gestures.push({ name, eventType: payload.eventType });
    }

    global.__JUCE__ = {
      initialisationData: {
        __juce__platform: ['linux'],
        __juce__functions: FUNCTIONS,
        __juce__registeredGlobalEventIds: [],
        __juce__sliders: Object.keys(SLIDERS),
        __juce__toggles: Object.keys(TOGGLES),
        __juce__comboBoxes: Object.keys(COMBOS),
        vendor: ['Quillotron'],
        pluginName: ['Quillotron'],
        pluginVersion: ['3.0.0'],
      },
      postMessage(text) {
        const { eventId, payload } = JSON.parse(text);
        if (eventId === '__juce__invoke') return onInvoke(payload);
        const m = /^__juce__(slider|toggle|comboBox)(.*)$/.exec(eventId);
        if (m) return onRelay(m[1], m[2], payload ?? {});
        fake.calls.push({ name: `event:${eventId}`, params: [payload] });
        return undefined;
      },
    };
    global.__fake = fake;
    return fake;
  }

  global.__installFakeNative = install;
  if (!global.__fakeNativeManual) install(global.__fakeNativeOverrides ?? {});
})(typeof window !== 'undefined' ? window : globalThis);
