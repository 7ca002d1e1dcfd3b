// The screens of the page's own start-up: the start screen while it loads,
// and the error screen when it could not start.
export const START_MESSAGE = "Подготавливаем и загружаем общее приложение…";

export function StartScreen({ message = START_MESSAGE }: { message?: string }) {
  return (
    <main className="vl-startup-screen" id="vl-start-screen">
      <div className="vl-startup-brand">
        <span className="vl-startup-badge">Десктопное приложение</span>
        <h1 className="vl-startup-title">Velmora</h1>
        <p className="vl-startup-subtitle">голос . чат . команда</p>
        <p className="vl-startup-status">Приложение загружается</p>
      </div>
      <section className="vl-startup-card">
        <p className="vl-startup-eyebrow">Последовательность запуска</p>
        <h2 className="vl-startup-card-title">Запуск Velmora Desktop</h2>
        <p className="vl-startup-message">{message}</p>
        <div className="vl-startup-progress" role="progressbar" aria-label="Загрузка">
          <div className="vl-startup-progress-bar" />
        </div>
        <ol className="vl-startup-steps">
          <li className="vl-startup-step">Десктопная загрузка приложения</li>
        </ol>
      </section>
    </main>
  );
}

export function errorDetails(error: unknown): string {
  if (error instanceof Error) return `${error.message}\n\n${error.stack ?? ""}`.trimEnd();
  return String(error);
}

export function ErrorScreen({ error }: { error: unknown }) {
  return (
    <main className="vl-startup-screen vl-startup-error" id="vl-error-screen">
      <section className="vl-startup-card">
        <p className="vl-startup-eyebrow">Ошибка запуска</p>
        <h2 className="vl-startup-card-title">Не удалось инициализировать desktop-приложение</h2>
        <p className="vl-startup-message">
          Загрузка остановилась до завершения инициализации. Ниже оставил детали, чтобы можно было быстро
          локализовать проблему.
        </p>
        <pre className="vl-startup-error-details">{errorDetails(error)}</pre>
      </section>
    </main>
  );
}
