// The welcome screen: create a server or find one in the catalogue.
import { useNavigate } from "react-router-dom";
import { emitPageEvent } from "../../../service/pageEvents";

export const WELCOME_TITLE = "Создайте свой сервер или найдите сообщество по душе";
export const WELCOME_TEXT =
  "Начните с собственного игрового пространства или загляните в каталог публичных серверов. Это ваш первый шаг в платформе, и он должен быть приятным.";
export const MISSING_SERVER_TEXT =
  "Похоже, этот сервер уже недоступен или ссылка устарела. Начните с нового пространства для себя или загляните в каталог публичных серверов.";

export function WelcomeScreen({ text = WELCOME_TEXT, notes = true }: { text?: string; notes?: boolean }) {
  const navigate = useNavigate();
  return (
    <section className="vl-welcome" data-screen-part="welcome">
      <h1>{WELCOME_TITLE}</h1>
      <p>{text}</p>
      <div className="vl-welcome-actions">
        <button type="button" className="vl-button-primary" onClick={() => emitPageEvent("serversCreate")}>
          Создать сервер
        </button>
        <button type="button" className="vl-button" onClick={() => navigate("/hub/discover")}>
          Найти сервер
        </button>
      </div>
      {notes ? (
        <div className="vl-welcome-notes">
          <div>Свой сервер</div>
          <div>Каталог</div>
        </div>
      ) : null}
    </section>
  );
}

export function WelcomePage() {
  return <WelcomeScreen />;
}
