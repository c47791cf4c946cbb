import "./index.css";
import "./bridge/JuceBridgeManager.js";
import App from "./App.jsx";
import { SWITCH_IMAGE } from "./assets/switchImages.js";
import { bootstrap } from "./bootstrap.jsx";

bootstrap(App, { images: Object.values(SWITCH_IMAGE) });
