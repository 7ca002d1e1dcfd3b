// One link per legal document, in the footer's order, to its public page.
import { LEGAL_DISPLAY_ORDER, LEGAL_DOCUMENTS, legalDocumentUrl } from "./legalDocuments";

export function LegalFooter() {
  return (
    <footer className="vl-legal-footer">
      {LEGAL_DISPLAY_ORDER.map((key) => (
        <a key={key} href={legalDocumentUrl(key)} target="_blank" rel="noopener noreferrer">
          {LEGAL_DOCUMENTS[key].shortTitle}
        </a>
      ))}
    </footer>
  );
}
