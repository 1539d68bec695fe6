import { appOps, type FootfallReport, type SalesReport } from './app';
import { localDay } from './format';

// The shop's currency, as head office's sales report names it; asked once while the page lives.
let currency: string | undefined;

export async function todayReports(now = new Date()): Promise<{ footfall: FootfallReport; sales: SalesReport }> {
  const day = localDay(now);
  const [footfall, sales] = await Promise.all([appOps.footfall(day, day, 'day'), appOps.sales(day, day)]);
  if (sales?.currency) currency = sales.currency;
  return { footfall, sales };
}

export async function shopCurrency(): Promise<string> {
  if (currency === undefined) {
    const day = localDay(new Date());
    const sales = await appOps.sales(day, day);
    if (sales?.currency) currency = sales.currency;
  }
  return currency ?? '';
}
