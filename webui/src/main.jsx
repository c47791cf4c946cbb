import "./index.css";
import "./bridge/JuceBridgeManager.js";
import App from "./App.jsx";
import { bootstrap } from "./bootstrap.jsx";

bootstrap(App);
