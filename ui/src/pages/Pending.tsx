import { tr } from '../i18n';
import { EmptyState, PageHeader } from '../components/display';

/** A route whose screen has no core commands behind it yet: it says so plainly. */
export function PendingPage({ title, icon }: { title: string; icon: string }) {
  const t = tr().common.pending;
  return (
    <div className="page" data-page="pending">
      <PageHeader title={title} />
      <EmptyState icon={icon} title={t.title} description={t.body} />
    </div>
  );
}
