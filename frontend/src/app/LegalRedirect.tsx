// "/legal/:slug": the legal documents live on the public site. A browser
// leaves for it; the desktop program opens it through its link opener and
// steps back, so its window stays on the program's own page.
import { useEffect } from "react";
import { useNavigate, useParams } from "react-router-dom";

import { deviceKind, openOutside } from "../platform/deviceKind";
import { legalDocumentBySlug, legalDocumentUrl } from "../ui/legal/legalDocuments";

export function legalLinkFor(slug: string | undefined): string {
  const found = legalDocumentBySlug(String(slug ?? ""));
  return legalDocumentUrl(found ? found.slug : "terms");
}

// react-router keeps the position in the history entry's state.
function hasEarlierEntry(): boolean {
  const idx = (window.history.state as { idx?: unknown } | null)?.idx;
  return typeof idx === "number" && idx > 0;
}

export function LegalRedirect() {
  const { slug } = useParams();
  const navigate = useNavigate();
  useEffect(() => {
    const url = legalLinkFor(slug);
    if (deviceKind() !== "desktop") {
      window.location.replace(url);
      return;
    }
    void openOutside(url).catch(() => undefined);
    if (hasEarlierEntry()) navigate(-1);
    else navigate("/", { replace: true });
  }, [slug, navigate]);
  return (
    <main className="vl-loading-screen" data-screen="legal-redirect">
      Перенаправляем на юридический раздел сайта…
    </main>
  );
}
