// Shown while the page starts.
export function StartScreen() {
  return (
    <main id="vl-start-screen" className="vl-start-screen">
      <h1 className="vl-start-screen__title">Velmora</h1>
      <p className="vl-start-screen__status">Загрузка…</p>
    </main>
  );
}
