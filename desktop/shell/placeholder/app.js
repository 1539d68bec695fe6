const line = document.getElementById("engine");
async function show() {
  try {
    const s = await window.corvaneApp.EngineStatus();
    line.textContent = "Engine: " + s.state;
  } catch (e) {
    line.textContent = "Engine: " + e.message;
  }
}
show();
setInterval(show, 5000);
