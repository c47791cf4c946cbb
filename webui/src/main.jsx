import "./index.css";
import "./bridge/JuceBridgeManager.js";
import App from "./App.jsx";
import { SWITCH_IMAGE } from "./assets/switchImages.js";
import { bootstrap } from "./bootstrap.jsx";
import { closeDialogUnanswered } from "./stores/dialogStore.js";

bootstrap(App, { images: Object.values(SWITCH_IMAGE), awaitReady: true, onParked: closeDialogUnanswered });
