import { getNativeFunction, getSliderState, getToggleState, getComboBoxState } from "./juce/index.js";

const report = getNativeFunction("report");
const echo = getNativeFunction("echo");

const slider = getSliderState("gain");
const toggle = getToggleState("enabled");
const combo = getComboBoxState("mode");

function relayState() {
  return {
    slider: { scaled: slider.getScaledValue(), normalised: slider.getNormalisedValue(), properties: slider.properties },
    toggle: { value: toggle.getValue(), properties: toggle.properties },
    combo: { index: combo.getChoiceIndex(), properties: combo.properties },
  };
}

// Set aside (hidden, or kept with the child for a later view) and shown again.
let parked = 0;
let whileParked = Promise.resolve(0);
window.addEventListener("webviewparked", () => {
  parked += 1;
  whileParked = fetch("/assets/style.css").then((r) => r.status, () => 0);
});
window.addEventListener("webviewadopted", async () =>
  report("adopted", { parked, statusWhileParked: await whileParked, ...relayState() }),
);

async function main() {
  const faces = await document.fonts.load('16px "TestJost"');
  await document.fonts.ready;
  const missing = await fetch("/missing.txt");
  const echoed = await echo("abc", 42, { x: [1, 2] });

  window.__JUCE__.backend.addEventListener("ping", (payload) => report("pong", payload));
  // Requests for these paths, started together; nothing is reported.
  window.__JUCE__.backend.addEventListener("fetch", (paths) => paths.forEach((path) => fetch(path).catch(() => {})));
  window.__JUCE__.backend.addEventListener("emit", (eventId) => window.__JUCE__.backend.emitEvent(eventId, {}));
  slider.valueChangedEvent.addListener(() => report("slider", relayState().slider));
  toggle.valueChangedEvent.addListener(() => report("toggle", relayState().toggle));
  combo.valueChangedEvent.addListener(() => report("combo", relayState().combo));

  document.addEventListener("keydown", (event) => report("key", event.key));

  window.__JUCE__.backend.addEventListener("command", (command) => {
    if (command.op === "setSlider") {
      slider.sliderDragStarted();
      slider.setNormalisedValue(command.value);
      slider.sliderDragEnded();
    } else if (command.op === "setToggle") {
      toggle.setValue(command.value);
    } else if (command.op === "setCombo") {
      combo.setChoiceIndex(command.value);
    }
    report("done", command.op);
  });

  await report("boot", {
    fontFaces: faces.length,
    marker: getComputedStyle(document.documentElement).getPropertyValue("--marker").trim(),
    missingStatus: missing.status,
    echoed,
    initialisationData: window.__JUCE__.initialisationData,
    devicePixelRatio: window.devicePixelRatio,
    innerWidth: window.innerWidth,
    ...relayState(),
  });
}

main().catch((e) => report("error", String(e)));
